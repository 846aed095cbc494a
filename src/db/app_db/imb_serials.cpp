#include "db/app_db/imb_serials.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/time.h"
#include "db/app_db/batch_ops.h"

namespace db::app_db::imb_serials {
namespace {

// Class id of the per-tenant advisory lock ("IMB").
constexpr std::int32_t kLockClass = 0x494D42;

}  // namespace

std::size_t serial_width(std::string_view mailer_id) { return mailer_id.size() == 6 ? 9 : 6; }

DbResult<std::vector<ReservedSerial>> reserve_imb_serial_numbers(pg::Transaction& tx, std::string_view tenant_id,
                                                                 std::string_view mailer_id, std::string_view export_id,
                                                                 const std::vector<std::string>& claimed_lead_ids,
                                                                 std::uint32_t count) {
  const std::string created_at = core::now_rfc3339();
  const std::size_t width = serial_width(mailer_id);
  const std::int64_t highest = width == 9 ? 999'999'999 : 999'999;
  const auto window = fmt::format("{} seconds", kWindowSeconds);

  TRY(tx.exec("SELECT pg_advisory_xact_lock($1::integer, hashtext($2))", pg::Params().add(kLockClass).add(tenant_id)));
  // The largest serial of this width inside the window: zero-padded texts of one width order
  // as their numbers, so the (tenant_id, serial_number) index is read from the top.
  auto rows = TRY(tx.exec(
      "SELECT CAST(serial_number AS BIGINT) FROM imb_serial_numbers\n"
      "WHERE tenant_id = $1 AND length(serial_number) = $2\n"
      "  AND created_at::timestamptz > $3::timestamptz - $4::interval\n"
      "ORDER BY serial_number DESC LIMIT 1",
      pg::Params().add(tenant_id).add(static_cast<std::int64_t>(width)).add(created_at).add(window)));
  std::int64_t current = 0;
  if (rows.size() > 0) current = TRY(rows.opt_int64(0, 0)).value_or(0);

  std::size_t n = std::min<std::size_t>(count, claimed_lead_ids.size());
  std::vector<ReservedSerial> out;
  out.reserve(n);
  std::vector<std::string> serials, ids;
  serials.reserve(n);
  ids.reserve(n);
  // The new serials form one run of consecutive numbers, or two when they wrap past the largest.
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  for (std::size_t i = 0; i < n; ++i) {
    current = current + 1 > highest ? 1 : current + 1;
    if (runs.empty() || current != runs.back().second + 1) runs.emplace_back(current, current);
    else runs.back().second = current;
    auto text = fmt::format("{:0{}}", current, width);
    serials.push_back(text);
    ids.push_back(claimed_lead_ids[i]);
    out.push_back(ReservedSerial{claimed_lead_ids[i], std::move(text)});
  }
  if (n == 0) return out;

  // Older rows that hold one of them no longer block it. Same-width texts order as numbers.
  const auto text_of = [&](std::int64_t v) { return fmt::format("{:0{}}", v, width); };
  const auto& last = runs.back();
  TRY(tx.exec(
      "DELETE FROM imb_serial_numbers\n"
      "WHERE tenant_id = $1 AND length(serial_number) = $2\n"
      "  AND (serial_number BETWEEN $3 AND $4 OR serial_number BETWEEN $5 AND $6)\n"
      "  AND created_at::timestamptz <= $7::timestamptz - $8::interval",
      pg::Params()
          .add(tenant_id)
          .add(static_cast<std::int64_t>(width))
          .add(text_of(runs.front().first))
          .add(text_of(runs.front().second))
          .add(text_of(last.first))
          .add(text_of(last.second))
          .add(created_at)
          .add(window)));
  TRY(tx.exec(
      "INSERT INTO imb_serial_numbers (tenant_id, serial_number, claimed_lead_id, export_id, created_at)\n"
      "SELECT $1, u.serial, u.claimed_lead_id, $4, $5\n"
      "FROM unnest($2::text[], $3::text[]) AS u(serial, claimed_lead_id)",
      pg::Params()
          .add(tenant_id)
          .add(batch_ops::text_array_literal(serials))
          .add(batch_ops::text_array_literal(ids))
          .add(export_id)
          .add(created_at)));
  return out;
}

DbResult<void> release_export(pg::Pool& pool, std::string_view tenant_id, std::string_view export_id) {
  TRY(pool.exec("DELETE FROM imb_serial_numbers WHERE tenant_id = $1 AND export_id = $2",
                pg::Params().add(tenant_id).add(export_id)));
  return {};
}

}  // namespace db::app_db::imb_serials
