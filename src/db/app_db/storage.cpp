#include "db/app_db/storage.h"

#include "core/time.h"
#include "core/uuid.h"

namespace db::app_db::storage {
namespace {

using records::StorageUsage;
using records::TenantStorageSettings;

constexpr std::string_view kSelectSettings =
    "SELECT id, tenant_id, provider, enabled, kestrelvane_folder_path,\n"
    "endpoint_url, access_key_id_encrypted, secret_access_key_encrypted,\n"
    "bucket_name, region, webdav_url, username_encrypted, password_encrypted,\n"
    "ftp_host, ftp_port, ftp_username_encrypted, ftp_password_encrypted,\n"
    "ftp_use_ssl, created_at, updated_at\n"
    "FROM tenant_storage_settings\n"
    "WHERE tenant_id = $1";

constexpr std::string_view kSelectUsage =
    "SELECT id, tenant_id, used_bytes, file_count, last_calculated_at, created_at, updated_at\n"
    "FROM storage_usage\n"
    "WHERE tenant_id = $1";

pg::PgResult<std::optional<std::int32_t>> opt_int32(const pg::Rows& rows, int row, int col) {
  if (rows.is_null(row, col)) return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>(TRY(rows.int32(row, col)));
}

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
  if (inserted.affected() == 1) return u;
  // Another call created the row in the meantime.
  if (auto found = TRY(get_storage_usage(pool, tenant_id))) return std::move(*found);
  return std::unexpected(DbError::not_found());
}

namespace {

// One UPDATE of the tenant's usage row (inserted first when missing), then the row read back.
DbResult<StorageUsage> change_usage(pg::Pool& pool, std::string_view tenant_id, std::string_view statement,
                                    const pg::Params& params) {
  TRY(get_or_create_storage_usage(pool, tenant_id));
  TRY(pool.exec(statement, params));
  auto row = TRY(get_storage_usage(pool, tenant_id));
  if (!row) return std::unexpected(DbError::not_found());
  return std::move(*row);
}

}  // namespace

DbResult<StorageUsage> update_storage_usage(pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                            std::int64_t file_delta) {
  // In 64 bits, then held inside the INTEGER column's range.
  return change_usage(
      pool, tenant_id,
      "UPDATE storage_usage\n"
      "SET used_bytes = LEAST(2147483647, GREATEST(0, used_bytes::BIGINT + CAST($1 AS BIGINT)))::INTEGER,\n"
      "file_count = LEAST(2147483647, GREATEST(0, file_count::BIGINT + CAST($2 AS BIGINT)))::INTEGER,\n"
      "change_number = change_number + 1, change_seen_at = now(), updated_at = $3\n"
      "WHERE tenant_id = $4",
      pg::Params().add(byte_delta).add(file_delta).add(core::now_rfc3339()).add(tenant_id));
}

DbResult<void> begin_storage_change(pg::Pool& pool, std::string_view tenant_id) {
  TRY(get_or_create_storage_usage(pool, tenant_id));
  TRY(pool.exec("UPDATE storage_usage\n"
                "SET change_number = change_number + 1, changes_in_flight = changes_in_flight + 1,\n"
                "change_seen_at = now()\n"
                "WHERE tenant_id = $1",
                pg::Params().add(tenant_id)));
  return {};
}

DbResult<void> end_storage_change(pg::Pool& pool, std::string_view tenant_id, bool owed) {
  TRY(pool.exec("UPDATE storage_usage\n"
                "SET change_number = change_number + 1, changes_in_flight = GREATEST(0, changes_in_flight - 1),\n"
                "change_seen_at = now(), recount_owed = recount_owed OR $1\n"
                "WHERE tenant_id = $2",
                pg::Params().add(owed).add(tenant_id)));
  return {};
}

DbResult<void> owe_storage_recount(pg::Pool& pool, std::string_view tenant_id) {
  TRY(pool.exec("UPDATE storage_usage SET recount_owed = true WHERE tenant_id = $1", pg::Params().add(tenant_id)));
  return {};
}

DbResult<RecountMark> get_recount_mark(pg::Pool& pool, std::string_view tenant_id,
                                       std::chrono::seconds abandoned_after) {
  TRY(get_or_create_storage_usage(pool, tenant_id));
  auto rows = TRY(pool.exec(
      "SELECT change_number, recount_owed OR (changes_in_flight > 0 AND\n"
      "  coalesce(change_seen_at, '-infinity') < now() - make_interval(secs => CAST($2 AS BIGINT)))\n"
      "FROM storage_usage WHERE tenant_id = $1",
      pg::Params().add(tenant_id).add(static_cast<std::int64_t>(abandoned_after.count()))));
  if (rows.size() == 0) return std::unexpected(DbError::not_found());
  return RecountMark{TRY(rows.int64(0, 0)), TRY(rows.boolean(0, 1))};
}

DbResult<std::optional<StorageUsage>> set_storage_usage(pg::Pool& pool, std::string_view tenant_id,
                                                        std::int64_t bytes, std::int64_t files, std::int64_t mark,
                                                        std::chrono::seconds abandoned_after) {
  const std::string now = core::now_rfc3339();
  auto written = TRY(pool.exec(
      "UPDATE storage_usage\n"
      "SET used_bytes = LEAST(2147483647, GREATEST(0, CAST($1 AS BIGINT)))::INTEGER,\n"
      "file_count = LEAST(2147483647, GREATEST(0, CAST($2 AS BIGINT)))::INTEGER,\n"
      "last_calculated_at = $3, updated_at = $3, recount_owed = false, changes_in_flight = 0\n"
      "WHERE tenant_id = $4 AND change_number = $5 AND (changes_in_flight = 0 OR\n"
      "  coalesce(change_seen_at, '-infinity') < now() - make_interval(secs => CAST($6 AS BIGINT)))",
      pg::Params().add(bytes).add(files).add(now).add(tenant_id).add(mark).add(
          static_cast<std::int64_t>(abandoned_after.count()))));
  if (written.affected() != 1) return std::optional<StorageUsage>{};
  auto row = TRY(get_storage_usage(pool, tenant_id));
  if (!row) return std::unexpected(DbError::not_found());
  return row;
}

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
  return s;
}

}  // namespace db::app_db::storage
