/*
 * Appends usage events and adds up a tenant's quantities for the current day or month. Both
 * record_usage forms go through one template, and both reads through one sum that differs only in
 * its time condition. Writes and sums take the time from the same db_clock expression inside the
 * SQL, so a worker whose own clock is off still files and counts events under the same day.
 */
#include "db/app_db/usage.h"

#include "core/uuid.h"
#include "db/app_db/db_clock.h"

namespace db::app_db::usage {
namespace {

template <class Exec>
DbResult<std::string> record(Exec& exec, std::string_view tenant_id, const std::optional<std::string>& user_id,
                             std::string_view event_type, std::int32_t quantity) {
  // Made here, so the id can be returned without reading the row back.
  std::string id = core::random_uuid();
  // The month and the time on the database's clock, which the sums read.
  TRY(exec.exec(
      "INSERT INTO usage_events (id, tenant_id, user_id, event_type, quantity, billing_period, created_at)\n"
      "VALUES ($1, $2, $3, $4, $5, LEFT(" + db_clock::now_text() + ", 7), " + db_clock::now_text() + ")",
      pg::Params().add(id).add(tenant_id).add(user_id).add(event_type).add(quantity)));
  return id;
}

// `condition` becomes part of the SQL text, so it must be put together from fixed text, as both
// callers below do; values belong in $1 and $2.
DbResult<std::int32_t> sum(pg::Pool& pool, std::string_view condition, std::string_view tenant_id,
                           std::string_view event_type) {
  auto rows = TRY(pool.exec(
      "SELECT SUM(quantity) FROM usage_events\nWHERE tenant_id = $1 AND event_type = $2 AND " + std::string(condition),
      pg::Params().add(tenant_id).add(event_type)));
  if (rows.size() == 0) return 0;
  // SUM over no rows still gives one row, holding NULL, which counts as 0.
  auto total = TRY(rows.opt_int64(0, 0));
  // Keeps the low 32 bits: a total of 4294967301 (2^32 + 5) comes back as 5.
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
  // The first ten characters of the time text are its date, YYYY-MM-DD.
  return sum(pool, "LEFT(created_at, 10) = LEFT(" + db_clock::now_text() + ", 10)", tenant_id, event_type);
}

DbResult<std::int32_t> get_monthly_usage(pg::Pool& pool, std::string_view tenant_id, std::string_view event_type) {
  // A text comparison with the first instant of the month, built from the YYYY-MM prefix; there is
  // no upper bound, and billing_period is not consulted.
  return sum(pool, "created_at >= LEFT(" + db_clock::now_text() + ", 7) || '-01T00:00:00+00:00'", tenant_id,
             event_type);
}

}  // namespace db::app_db::usage
