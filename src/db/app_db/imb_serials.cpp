#include "db/app_db/imb_serials.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/app_db/batch_ops.h"
#include "db/app_db/db_clock.h"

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
  const std::size_t width = serial_width(mailer_id);
  const std::int64_t highest = width == 9 ? 999'999'999 : 999'999;
  const auto window = fmt::format("{} seconds", kWindowSeconds);

  TRY(tx.exec("SELECT pg_advisory_xact_lock($1::integer, hashtext($2))", pg::Params().add(kLockClass).add(tenant_id)));
  // Read from the database's clock under the lock, so a later reservation of the tenant, from
  // any desktop, never has an earlier time.
  auto clock = TRY(tx.exec("WITH t AS MATERIALIZED (SELECT clock_timestamp() AS at) SELECT " +
                           db_clock::utc_text("t.at") + " FROM t"));
  const std::string created_at = TRY(clock.text(0, 0));
  // The most recently issued serial of this width inside the window (after a wrap that is the
  // small new one, not the largest). The times are UTC texts of one form, which order as times.
  auto rows = TRY(tx.exec(
      "SELECT CAST(serial_number AS BIGINT) FROM imb_serial_numbers\n"
      "WHERE tenant_id = $1 AND length(serial_number) = $2\n"
      "  AND created_at::timestamptz > $3::timestamptz - $4::interval\n"
      "ORDER BY created_at DESC, id DESC LIMIT 1",
      pg::Params().add(tenant_id).add(static_cast<std::int64_t>(width)).add(created_at).add(window)));
  std::int64_t current = 0;
  if (rows.size() > 0) current = TRY(rows.opt_int64(0, 0)).value_or(0);
  // After the largest, 1 again.
  if (current < 0 || current >= highest) current = 0;

  const std::size_t n = std::min<std::size_t>(count, claimed_lead_ids.size());
  std::vector<ReservedSerial> out;
  if (n == 0) return out;
  out.reserve(n);
  const auto text_of = [&](std::int64_t v) { return fmt::format("{:0{}}", v, width); };

  // Walks on from the current serial in runs of consecutive numbers (a new run after the
  // largest), skipping the serials still held inside the window; older rows holding a serial
  // of the run no longer block it. Usually one run, two after a wrap.
  std::vector<std::string> serials, ids;
  serials.reserve(n);
  ids.reserve(n);
  std::int64_t next = current + 1, walked = 0;
  while (serials.size() < n) {
    if (walked >= highest) return std::unexpected(DbError::database("No free Intelligent Mail serial number is left"));
    if (next > highest) next = 1;
    const std::int64_t end = std::min(highest, next + static_cast<std::int64_t>(n - serials.size()) - 1);
    const auto from = text_of(next), to = text_of(end);
    // Same-width texts order as numbers.
    auto held_rows = TRY(tx.exec(
        "SELECT CAST(serial_number AS BIGINT) FROM imb_serial_numbers\n"
        "WHERE tenant_id = $1 AND length(serial_number) = $2 AND serial_number BETWEEN $3 AND $4\n"
        "  AND created_at::timestamptz > $5::timestamptz - $6::interval\n"
        "ORDER BY serial_number",
        pg::Params().add(tenant_id).add(static_cast<std::int64_t>(width)).add(from).add(to).add(created_at).add(window)));
    TRY(tx.exec(
        "DELETE FROM imb_serial_numbers\n"
        "WHERE tenant_id = $1 AND length(serial_number) = $2 AND serial_number BETWEEN $3 AND $4\n"
        "  AND created_at::timestamptz <= $5::timestamptz - $6::interval",
        pg::Params().add(tenant_id).add(static_cast<std::int64_t>(width)).add(from).add(to).add(created_at).add(window)));
    int h = 0;
    for (std::int64_t v = next; v <= end; ++v) {
      std::optional<std::int64_t> held;
      if (h < held_rows.size()) held = TRY(held_rows.opt_int64(h, 0));
      if (held && *held == v) {
        ++h;
        continue;
      }
      auto text = text_of(v);
      const auto& id = claimed_lead_ids[serials.size()];
      out.push_back(ReservedSerial{id, text});
      ids.push_back(id);
      serials.push_back(std::move(text));
    }
    walked += end - next + 1;
    next = end + 1;
  }
  // All rows in one statement, in list order (so their ids rise with it).
  TRY(tx.exec(
      "INSERT INTO imb_serial_numbers (tenant_id, serial_number, claimed_lead_id, export_id, created_at)\n"
      "SELECT $1, u.serial, u.claimed_lead_id, $4, $5\n"
      "FROM unnest($2::text[], $3::text[]) WITH ORDINALITY AS u(serial, claimed_lead_id, n)\n"
      "ORDER BY u.n",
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
