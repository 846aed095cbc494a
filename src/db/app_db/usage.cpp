#include "db/app_db/usage.h"

#include <chrono>

#include "core/time.h"
#include "core/uuid.h"

namespace db::app_db::usage {
namespace {

template <class Exec>
DbResult<std::string> record(Exec& exec, std::string_view tenant_id, const std::optional<std::string>& user_id,
                             std::string_view event_type, std::int32_t quantity) {
  auto now = std::chrono::system_clock::now();
  std::string id = core::random_uuid();
  TRY(exec.exec(
      "INSERT INTO usage_events (id, tenant_id, user_id, event_type, quantity, billing_period, created_at)\n"
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      pg::Params()
          .add(id)
          .add(tenant_id)
          .add(user_id)
          .add(event_type)
          .add(quantity)
          .add(core::month_key(now))
          .add(core::rfc3339_utc(now))));
  return id;
}

DbResult<std::int32_t> sum(pg::Pool& pool, std::string_view condition, std::string_view tenant_id,
                           std::string_view event_type, const std::string& bound) {
  auto rows = TRY(pool.exec(
      "SELECT SUM(quantity) FROM usage_events\nWHERE tenant_id = $1 AND event_type = $2 AND " + std::string(condition),
      pg::Params().add(tenant_id).add(event_type).add(bound)));
  if (rows.size() == 0) return 0;
  auto total = TRY(rows.opt_int64(0, 0));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(total.value_or(0)));
}

}  // namespace

DbResult<std::string> record_usage(pg::Pool& pool, std::string_view tenant_id,
                                   const std::optional<std::string>& user_id, std::string_view event_type,
                                   std::int32_t quantity) {
  return record(pool, tenant_id, user_id, event_type, quantity);
}

DbResult<std::string> record_usage(pg::Transaction& tx, std::string_view tenant_id,
                                   const std::optional<std::string>& user_id, std::string_view event_type,
                                   std::int32_t quantity) {
  return record(tx, tenant_id, user_id, event_type, quantity);
}

DbResult<std::int32_t> get_daily_usage(pg::Pool& pool, std::string_view tenant_id, std::string_view event_type) {
  return sum(pool, "LEFT(created_at, 10) = $3", tenant_id, event_type,
             core::day_key(std::chrono::system_clock::now()));
}

DbResult<std::int32_t> get_monthly_usage(pg::Pool& pool, std::string_view tenant_id, std::string_view event_type) {
  return sum(pool, "created_at >= $3", tenant_id, event_type,
             core::month_key(std::chrono::system_clock::now()) + "-01T00:00:00+00:00");
}

}  // namespace db::app_db::usage
