/*
 * Keeps each tenant's storage configuration and its usage counters, and lets recounts correct
 * those counters while files are still changing. A counted change is begun, adds its deltas and is
 * ended, and these steps bump a change number in the usage row. A recount takes a mark of that
 * number, totals the files, then offers the totals with the mark; they are refused if the number
 * has moved or a live change remains. Liveness is judged by the database's clock, so processes
 * need not agree on the time. The settings are a separate, simpler path: one select and one
 * upsert.
 */
#include "db/app_db/storage.h"

#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/db_clock.h"

namespace db::app_db::storage {
namespace {

using records::StorageUsage;
using records::TenantStorageSettings;

// read_settings addresses these twenty columns by position, 0 to 19, so a column inserted in the
// middle shifts the numbers after it there.
constexpr std::string_view kSelectSettings =
    "SELECT id, tenant_id, provider, enabled, kestrelvane_folder_path,\n"
    "endpoint_url, access_key_id_encrypted, secret_access_key_encrypted,\n"
    "bucket_name, region, webdav_url, username_encrypted, password_encrypted,\n"
    "ftp_host, ftp_port, ftp_username_encrypted, ftp_password_encrypted,\n"
    "ftp_use_ssl, created_at, updated_at\n"
    "FROM tenant_storage_settings\n"
    "WHERE tenant_id = $1";

// Leaves out the change number and the recount columns: the usage record does not carry them, and
// get_recount_mark reads them separately.
constexpr std::string_view kSelectUsage =
    "SELECT id, tenant_id, used_bytes, file_count, last_calculated_at, created_at, updated_at\n"
    "FROM storage_usage\n"
    "WHERE tenant_id = $1";

// Tests for NULL first, so an absent number stays apart from a stored 0 and from a read error.
pg::PgResult<std::optional<std::int32_t>> opt_int32(const pg::Rows& rows, int row, int col) {
  if (rows.is_null(row, col)) return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>(TRY(rows.int32(row, col)));
}

// Reads row 0 unchecked, so the caller must have seen a row. A NULL `enabled` becomes false,
// whereas a NULL `ftp_use_ssl` stays absent, which keeps "not set" apart from "off".
DbResult<TenantStorageSettings> read_settings(const pg::Rows& rows) {
  TenantStorageSettings s;
  auto provider = TRY(rows.text(0, 2));
  s.enabled = TRY(rows.opt_boolean(0, 3)).value_or(false);
  s.ftp_use_ssl = TRY(rows.opt_boolean(0, 17));
  s.id = TRY(rows.text(0, 0));
  s.tenant_id = TRY(rows.text(0, 1));
  s.provider = core::storage_provider_from_str(provider);
  s.kestrelvane_folder_path = TRY(rows.opt_text(0, 4));
  s.endpoint_url = TRY(rows.opt_text(0, 5));
  s.access_key_id_encrypted = TRY(rows.opt_text(0, 6));
  s.secret_access_key_encrypted = TRY(rows.opt_text(0, 7));
  s.bucket_name = TRY(rows.opt_text(0, 8));
  s.region = TRY(rows.opt_text(0, 9));
  s.webdav_url = TRY(rows.opt_text(0, 10));
  s.username_encrypted = TRY(rows.opt_text(0, 11));
  s.password_encrypted = TRY(rows.opt_text(0, 12));
  s.ftp_host = TRY(rows.opt_text(0, 13));
  s.ftp_port = TRY(opt_int32(rows, 0, 14));
  s.ftp_username_encrypted = TRY(rows.opt_text(0, 15));
  s.ftp_password_encrypted = TRY(rows.opt_text(0, 16));
  s.created_at = TRY(rows.text(0, 18));
  s.updated_at = TRY(rows.text(0, 19));
  return s;
}

// Also needs a row 0. Reading the counters as 32-bit values fits because the statements here that
// change them clamp to the INTEGER range first.
DbResult<StorageUsage> read_usage(const pg::Rows& rows) {
  StorageUsage u;
  u.id = TRY(rows.text(0, 0));
  u.tenant_id = TRY(rows.text(0, 1));
  u.used_bytes = TRY(rows.int32(0, 2));
  u.file_count = TRY(rows.int32(0, 3));
  u.last_calculated_at = TRY(rows.opt_text(0, 4));
  u.created_at = TRY(rows.text(0, 5));
  u.updated_at = TRY(rows.text(0, 6));
  return u;
}

}  // namespace

DbResult<std::optional<TenantStorageSettings>> get_storage_settings(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(kSelectSettings, pg::Params().add(tenant_id)));
  if (rows.size() == 0) return std::optional<TenantStorageSettings>{};
  return std::optional<TenantStorageSettings>(TRY(read_settings(rows)));
}

DbResult<std::optional<StorageUsage>> get_storage_usage(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(kSelectUsage, pg::Params().add(tenant_id)));
  if (rows.size() == 0) return std::optional<StorageUsage>{};
  return std::optional<StorageUsage>(TRY(read_usage(rows)));
}

DbResult<StorageUsage> get_or_create_storage_usage(pg::Pool& pool, std::string_view tenant_id) {
  // The plain read comes first, so the usual call for an existing tenant writes nothing.
  if (auto found = TRY(get_storage_usage(pool, tenant_id))) return std::move(*found);
  StorageUsage u;
  u.id = core::random_uuid();
  u.tenant_id = std::string(tenant_id);
  u.created_at = u.updated_at = core::now_rfc3339();
  auto inserted = TRY(pool.exec(
      "INSERT INTO storage_usage (id, tenant_id, used_bytes, file_count, created_at, updated_at)\n"
      "VALUES ($1, $2, 0, 0, $3, $4)\n"
      "ON CONFLICT (tenant_id) DO NOTHING",
      pg::Params().add(u.id).add(tenant_id).add(u.created_at).add(u.updated_at)));
  // One affected row means this call's insert won, so the values just bound describe the row. Zero
  // means the conflict clause yielded, and the winner's id and times must be read instead of the
  // ones made here.
  if (inserted.affected() == 1) return u;
  // Another call created the row in the meantime.
  if (auto found = TRY(get_storage_usage(pool, tenant_id))) return std::move(*found);
  // Reached when the row that blocked the insert was deleted before it could be read; reported
  // rather than tried again.
  return std::unexpected(DbError::not_found());
}

namespace {

// One UPDATE of the tenant's usage row (inserted first when missing), then the row read back.
DbResult<StorageUsage> change_usage(pg::Pool& pool, std::string_view tenant_id, std::string_view statement,
                                    const pg::Params& params) {
  // Without this, the UPDATE for a tenant with no row would match nothing and the delta would be
  // lost. The three steps are separate statements, so the row returned may already include another
  // call's deltas.
  TRY(get_or_create_storage_usage(pool, tenant_id));
  TRY(pool.exec(statement, params));
  auto row = TRY(get_storage_usage(pool, tenant_id));
  if (!row) return std::unexpected(DbError::not_found());
  return std::move(*row);
}

// The deltas $1 and $2 added in 64 bits, then held inside the INTEGER column's range; $3 now.
constexpr std::string_view kAddDeltas =
    "SET used_bytes = LEAST(2147483647, GREATEST(0, used_bytes::BIGINT + CAST($1 AS BIGINT)))::INTEGER,\n"
    "file_count = LEAST(2147483647, GREATEST(0, file_count::BIGINT + CAST($2 AS BIGINT)))::INTEGER,\n"
    "change_number = change_number + 1, updated_at = $3\n";

}  // namespace

DbResult<StorageUsage> update_storage_usage(pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                            std::int64_t file_delta) {
  // The parameter order is set by kAddDeltas, which owns $1 to $3; the tenant therefore comes
  // last, as $4. Clamping loses the excess: 100 used bytes with a delta of -150 gives 0, and
  // 2147483000 plus 1000 gives 2147483647. A later opposite delta starts from the clamped value.
  return change_usage(
      pool, tenant_id,
      "UPDATE storage_usage\n" + std::string(kAddDeltas) + "WHERE tenant_id = $4",
      pg::Params().add(byte_delta).add(file_delta).add(core::now_rfc3339()).add(tenant_id));
}

DbResult<std::optional<StorageUsage>> update_storage_usage_in_change(pg::Pool& pool, std::string_view tenant_id,
                                                                     std::string_view change_id,
                                                                     std::int64_t byte_delta,
                                                                     std::int64_t file_delta) {
  // The statement below takes its lock on the usage row, and change_row depends on finding that
  // row, so it must exist beforehand.
  TRY(get_or_create_storage_usage(pool, tenant_id));
  // The usage row is locked first, as a recount's write locks it before it removes changes;
  // a change row removed by a write that committed meanwhile is then not found.
  auto updated = TRY(pool.exec(
      "WITH usage_row AS (SELECT 1 FROM storage_usage WHERE tenant_id = $4 FOR UPDATE),\n"
      "change_row AS (SELECT 1 FROM storage_changes WHERE id = $5 AND EXISTS (SELECT 1 FROM usage_row) FOR UPDATE)\n"
      "UPDATE storage_usage\n" + std::string(kAddDeltas) + "WHERE tenant_id = $4 AND EXISTS (SELECT 1 FROM change_row)",
      pg::Params().add(byte_delta).add(file_delta).add(core::now_rfc3339()).add(tenant_id).add(change_id)));
  // No row updated means the change no longer exists, so neither the counters nor the change
  // number moved. The caller gets an empty optional, not an error.
  if (updated.affected() == 0) return std::optional<StorageUsage>{};
  auto row = TRY(get_storage_usage(pool, tenant_id));
  if (!row) return std::unexpected(DbError::not_found());
  return row;
}

namespace {

// A change row of tenant $1 whose process marked itself alive at most $2 seconds ago.
constexpr std::string_view kLiveChange =
    "SELECT 1 FROM storage_changes c JOIN storage_processes p ON p.id = c.process_id\n"
    "WHERE c.tenant_id = $1 AND p.alive_at >= now() - make_interval(secs => CAST($2 AS BIGINT))";
// An older build's change counted in the usage row, stamped at most / more than $3 seconds ago.
constexpr std::string_view kOlderLiveChange =
    "(changes_in_flight > 0 AND\n"
    "  coalesce(change_seen_at, '-infinity') >= now() - make_interval(secs => CAST($3 AS BIGINT)))";
// With a count above zero, exactly one of this and kOlderLiveChange holds. A missing stamp is read
// as '-infinity' and so counts as dead. Both texts fix $3 as the age limit, as kLiveChange fixes
// $1 and $2, so a statement that embeds them must bind its parameters in that order.
constexpr std::string_view kOlderDeadChange =
    "(changes_in_flight > 0 AND\n"
    "  coalesce(change_seen_at, '-infinity') < now() - make_interval(secs => CAST($3 AS BIGINT)))";

// Gives the 64-bit count that the CAST($n AS BIGINT) placeholders expect.
std::int64_t seconds(std::chrono::seconds s) { return static_cast<std::int64_t>(s.count()); }

}  // namespace

DbResult<void> begin_storage_change(pg::Pool& pool, std::string_view tenant_id, std::string_view change_id,
                                    std::string_view process_id) {
  // The bump below is an UPDATE and would touch nothing if the usage row were missing; a recount
  // could then not tell from the number that a change had begun.
  TRY(get_or_create_storage_usage(pool, tenant_id));
  // One statement, so the change row, its process's mark and the bump appear together. If the
  // change showed first, a recount could find it without a live process and take it for dead;
  // without the bump, a recount holding an earlier mark could write totals that miss this change.
  TRY(pool.exec("WITH alive AS (\n"
                "  INSERT INTO storage_processes (id, alive_at) VALUES ($2, now())\n"
                "  ON CONFLICT (id) DO UPDATE SET alive_at = now()),\n"
                "bumped AS (UPDATE storage_usage SET change_number = change_number + 1 WHERE tenant_id = $1)\n"
                "INSERT INTO storage_changes (id, tenant_id, process_id, begun_at) VALUES ($3, $1, $2, now())",
                pg::Params().add(tenant_id).add(process_id).add(change_id)));
  return {};
}

// Call once the change's store work is over. The delete tells whether the row was still there, and
// that answer feeds the same statement's update: with `owed` false and the row present,
// recount_owed keeps its value; with the row gone it becomes true, since a recount may have
// written totals without this change.
DbResult<bool> end_storage_change(pg::Pool& pool, std::string_view tenant_id, std::string_view change_id, bool owed,
                                  std::optional<std::chrono::milliseconds> recount_again_after) {
  std::optional<std::int64_t> again_ms;
  // An absent delay is bound as NULL, which makes the CASE keep recount_due_at as it is. GREATEST
  // ignores NULL in PostgreSQL, so the first delay is stored as given; later ones can only move
  // the time back: due in 50 s, a delay of 30000 ms leaves 50 s and one of 90000 ms makes it 90 s.
  if (recount_again_after) again_ms = static_cast<std::int64_t>(recount_again_after->count());
  auto rows = TRY(pool.exec("WITH gone AS (DELETE FROM storage_changes WHERE id = $3 RETURNING 1),\n"
                            "taken AS (SELECT NOT EXISTS (SELECT 1 FROM gone) AS taken),\n"
                            "ended AS (\n"
                            "  UPDATE storage_usage SET change_number = change_number + 1,\n"
                            "  recount_owed = recount_owed OR $1 OR (SELECT taken FROM taken),\n"
                            "  recount_due_at = CASE WHEN CAST($4 AS BIGINT) IS NULL THEN recount_due_at\n"
                            "    ELSE GREATEST(recount_due_at, now() + CAST($4 AS BIGINT) * interval '1 millisecond') END\n"
                            "  WHERE tenant_id = $2)\n"
                            "SELECT taken FROM taken",
                            pg::Params().add(owed).add(tenant_id).add(change_id).add(again_ms)));
  // The final SELECT reads the one-row `taken` and not the update's result, so there is an answer
  // even if no usage row matched. PostgreSQL runs the `ended` update although nothing selects from
  // it.
  return TRY(rows.boolean(0, 0));
}

// Has to be repeated more often than the `dead_after` the recounts use: with 60 s, a process last
// marked 61 s ago has its changes treated as dead. Marking again does not bring back change rows
// that a recount has removed meanwhile.
DbResult<void> mark_process_alive(pg::Pool& pool, std::string_view process_id) {
  TRY(pool.exec("INSERT INTO storage_processes (id, alive_at) VALUES ($1, now())\n"
                "ON CONFLICT (id) DO UPDATE SET alive_at = now()",
                pg::Params().add(process_id)));
  return {};
}

DbResult<void> owe_storage_recount(pg::Pool& pool, std::string_view tenant_id) {
  // The flag stays set until set_storage_usage manages to write. A tenant without a usage row
  // matches nothing, and the call still succeeds.
  TRY(pool.exec("UPDATE storage_usage SET recount_owed = true WHERE tenant_id = $1", pg::Params().add(tenant_id)));
  return {};
}

// Call before totalling the files and hand the change number to set_storage_usage afterwards.
// Reading it later would hide changes made during the listing. Both age limits should equal those
// given to the write, so that the two calls agree on which changes are live.
DbResult<RecountMark> get_recount_mark(pg::Pool& pool, std::string_view tenant_id, std::chrono::seconds dead_after,
                                       std::chrono::seconds older_dead_after) {
  TRY(get_or_create_storage_usage(pool, tenant_id));
  // One statement, so the number, the flags and the times describe the same moment. The coalesce
  // keeps a NULL recount_due_at from turning the whole OR into NULL. A change whose process row is
  // missing counts as dead here and is not matched by kLiveChange, which joins the two tables.
  auto rows = TRY(pool.exec(
      "SELECT change_number,\n"
      "  recount_owed OR coalesce(recount_due_at <= now(), false) OR\n"
      "  EXISTS (SELECT 1 FROM storage_changes c WHERE c.tenant_id = $1 AND NOT EXISTS (\n"
      "    SELECT 1 FROM storage_processes p WHERE p.id = c.process_id AND\n"
      "    p.alive_at >= now() - make_interval(secs => CAST($2 AS BIGINT)))) OR " + std::string(kOlderDeadChange) + ",\n"
      "  EXISTS (" + std::string(kLiveChange) + ") OR " + std::string(kOlderLiveChange) + ",\n"
      "  CAST(ceil(EXTRACT(EPOCH FROM recount_due_at - now()) * 1000) AS BIGINT),\n"
      "  CAST(EXTRACT(EPOCH FROM now()) * 1000000 AS BIGINT)\n"
      "FROM storage_usage WHERE tenant_id = $1",
      pg::Params().add(tenant_id).add(seconds(dead_after)).add(seconds(older_dead_after))));
  if (rows.size() == 0) return std::unexpected(DbError::not_found());
  RecountMark mark;
  mark.change_number = TRY(rows.int64(0, 0));
  mark.owed = TRY(rows.boolean(0, 1));
  mark.busy = TRY(rows.boolean(0, 2));
  // ceil keeps this in step with the `recount_due_at <= now()` test: 0.4 ms ahead reads as 1, not
  // yet due, and 0.4 ms past reads as 0, due. NULL leaves it absent.
  if (auto due_in = TRY(rows.opt_int64(0, 3))) mark.due_in = std::chrono::milliseconds(*due_in);
  // The query gives whole microseconds since the Unix epoch, which this turns into a time point;
  // it is the database's time, not this machine's.
  mark.read_at = std::chrono::system_clock::time_point(std::chrono::microseconds(TRY(rows.int64(0, 4))));
  return mark;
}

// Tenants whose time is still ahead are listed too, so a caller can wait for the first one. The
// join drops tenants without a settings row, and a NULL `enabled` counts as false, as in
// read_settings.
DbResult<std::vector<RecountOwedLater>> get_recounts_owed_later(pg::Pool& pool, std::int64_t limit) {
  auto rows = TRY(pool.exec(
      "SELECT u.tenant_id, CAST(ceil(EXTRACT(EPOCH FROM u.recount_due_at - now()) * 1000) AS BIGINT)\n"
      "FROM storage_usage u JOIN tenant_storage_settings s ON s.tenant_id = u.tenant_id\n"
      "WHERE u.recount_due_at IS NOT NULL AND coalesce(s.enabled, false)\n"
      "ORDER BY u.recount_due_at LIMIT $1",
      pg::Params().add(limit)));
  // The query filters out a NULL recount_due_at, so the milliseconds are always present and can be
  // read as a plain integer.
  std::vector<RecountOwedLater> owed;
  for (int i = 0; i < rows.size(); ++i)
    owed.push_back({TRY(rows.text(i, 0)), std::chrono::milliseconds(TRY(rows.int64(i, 1)))});
  return owed;
}

// The WHERE on the usage row is the guard. If a change commits while this UPDATE waits for the
// row, PostgreSQL's default isolation tests the new version, whose number no longer equals `mark`.
// With `later_due`, a mark of 12 is written and the number becomes 13, so a second recount that
// also holds 12 matches nothing; without it the number stays 12. The deletes hang on `written`, so
// a refused write removes nothing.
DbResult<std::optional<StorageUsage>> set_storage_usage(pg::Pool& pool, std::string_view tenant_id,
                                                        std::int64_t bytes, std::int64_t files, std::int64_t mark,
                                                        bool later_due, std::chrono::seconds dead_after,
                                                        std::chrono::seconds older_dead_after) {
  // The write and the removal of the changes it outlived are one statement; the stamp is the
  // database's clock, which every process's staleness reads.
  auto written = TRY(pool.exec(
      "WITH written AS (\n"
      "  UPDATE storage_usage\n"
      "  SET used_bytes = LEAST(2147483647, GREATEST(0, CAST($4 AS BIGINT)))::INTEGER,\n"
      "  file_count = LEAST(2147483647, GREATEST(0, CAST($5 AS BIGINT)))::INTEGER,\n"
      "  last_calculated_at = " + db_clock::now_text() + ", updated_at = " + db_clock::now_text() + ",\n"
      "  recount_owed = false, changes_in_flight = 0,\n"
      "  recount_due_at = CASE WHEN $7 THEN NULL ELSE recount_due_at END,\n"
      "  change_number = change_number + CASE WHEN $7 THEN 1 ELSE 0 END\n"
      "  WHERE tenant_id = $1 AND change_number = $6 AND NOT EXISTS (" + std::string(kLiveChange) + ")\n"
      "  AND NOT " + std::string(kOlderLiveChange) + "\n"
      "  RETURNING tenant_id),\n"
      "dead AS (\n"
      "  DELETE FROM storage_changes c WHERE c.tenant_id IN (SELECT tenant_id FROM written) AND NOT EXISTS (\n"
      "    SELECT 1 FROM storage_processes p WHERE p.id = c.process_id AND\n"
      "    p.alive_at >= now() - make_interval(secs => CAST($2 AS BIGINT)))),\n"
      "long_gone AS (\n"
      "  DELETE FROM storage_processes p WHERE EXISTS (SELECT 1 FROM written) AND p.alive_at < now() - interval '1 day')\n"
      "SELECT count(*) FROM written",
      pg::Params().add(tenant_id).add(seconds(dead_after)).add(seconds(older_dead_after)).add(bytes).add(files)
          .add(mark).add(later_due)));
  // A count of 0 is the refusal, answered with an empty optional; the owed flags are then
  // untouched, so the recount remains to be done with a fresh mark.
  if (TRY(written.int64(0, 0)) != 1) return std::optional<StorageUsage>{};
  auto row = TRY(get_storage_usage(pool, tenant_id));
  if (!row) return std::unexpected(DbError::not_found());
  return row;
}

// Meant for a tenant without settings: the write is an upsert, so on an existing row it would
// replace the provider and set the stored credentials to NULL.
DbResult<TenantStorageSettings> create_default_storage_settings(pg::Pool& pool, std::string_view tenant_id) {
  TenantStorageSettings s;
  s.id = core::random_uuid();
  s.tenant_id = std::string(tenant_id);
  s.provider = core::StorageProvider::Hosted;
  s.enabled = true;
  s.kestrelvane_folder_path = "tenants/" + std::string(tenant_id);
  s.created_at = s.updated_at = core::now_rfc3339();
  return upsert_storage_settings(pool, s);
}

DbResult<TenantStorageSettings> upsert_storage_settings(pg::Pool& pool, const TenantStorageSettings& s) {
  // Bound for both times in place of those in `s`. On conflict created_at is not in the SET list,
  // so the stored one survives.
  const std::string now = core::now_rfc3339();
  TRY(pool.exec(
      "INSERT INTO tenant_storage_settings (\n"
      "                id, tenant_id, provider, enabled, kestrelvane_folder_path,\n"
      "                endpoint_url, access_key_id_encrypted, secret_access_key_encrypted,\n"
      "                bucket_name, region, webdav_url, username_encrypted, password_encrypted,\n"
      "                ftp_host, ftp_port, ftp_username_encrypted, ftp_password_encrypted,\n"
      "                ftp_use_ssl, created_at, updated_at\n"
      "            ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, "
      "$20)\n"
      "            ON CONFLICT(tenant_id) DO UPDATE SET\n"
      "                provider = excluded.provider,\n"
      "                enabled = excluded.enabled,\n"
      "                kestrelvane_folder_path = excluded.kestrelvane_folder_path,\n"
      "                endpoint_url = excluded.endpoint_url,\n"
      "                access_key_id_encrypted = excluded.access_key_id_encrypted,\n"
      "                secret_access_key_encrypted = excluded.secret_access_key_encrypted,\n"
      "                bucket_name = excluded.bucket_name,\n"
      "                region = excluded.region,\n"
      "                webdav_url = excluded.webdav_url,\n"
      "                username_encrypted = excluded.username_encrypted,\n"
      "                password_encrypted = excluded.password_encrypted,\n"
      "                ftp_host = excluded.ftp_host,\n"
      "                ftp_port = excluded.ftp_port,\n"
      "                ftp_username_encrypted = excluded.ftp_username_encrypted,\n"
      "                ftp_password_encrypted = excluded.ftp_password_encrypted,\n"
      "                ftp_use_ssl = excluded.ftp_use_ssl,\n"
      "                updated_at = excluded.updated_at",
      pg::Params()
          .add(s.id)
          .add(s.tenant_id)
          .add(core::as_str(s.provider))
          .add(s.enabled)
          .add(s.kestrelvane_folder_path)
          .add(s.endpoint_url)
          .add(s.access_key_id_encrypted)
          .add(s.secret_access_key_encrypted)
          .add(s.bucket_name)
          .add(s.region)
          .add(s.webdav_url)
          .add(s.username_encrypted)
          .add(s.password_encrypted)
          .add(s.ftp_host)
          .add(s.ftp_port)
          .add(s.ftp_username_encrypted)
          .add(s.ftp_password_encrypted)
          .add(s.ftp_use_ssl)
          .add(now)
          .add(now)));
  // The caller's record and not the stored row: on conflict the row keeps its own id and
  // created_at, so read it with get_storage_settings when those matter.
  return s;
}

}  // namespace db::app_db::storage
