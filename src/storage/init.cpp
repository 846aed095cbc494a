/*
 * Sets up a tenant's storage area and reports its state. initialize_storage writes the settings
 * row that the other two entry points look for: without it ensure_user_folder fails and
 * get_storage_status reports storage as not enabled. Both set-up calls make folders through
 * ensure_folder, which asks the store before it writes. They turn database failures into ApiError,
 * while the status call passes them on as they are.
 */
#include "storage/init.h"

#include "auth/guard.h"
#include "db/app_db/storage.h"
#include "storage/quota.h"

namespace storage::init {
namespace {

StorageError db_error(const db::app_db::DbError& e) { return StorageError::api_error(e.text()); }

}  // namespace

StorageResult<void> ensure_folder(const StorageBackend& provider, std::string_view path, WhenUnsure when_unsure) {
  auto found = provider.exists(path);
  // Under Create a failed check falls through to create_folder. The hosted provider only writes an
  // empty marker object there, so a folder that does exist keeps its files.
  if (!found && when_unsure == WhenUnsure::Skip) return std::unexpected(std::move(found.error()));
  // Both tests are needed: under Create, found may still hold an error here and must not be
  // dereferenced.
  if (found && *found) return {};
  return provider.create_folder(path);
}

std::string_view provider_name(core::StorageProvider provider) {
  switch (provider) {
    case core::StorageProvider::Hosted: return "Kestrelvane";
    case core::StorageProvider::S3: return "S3";
    case core::StorageProvider::Gcs: return "Gcs";
    case core::StorageProvider::Spaces: return "Spaces";
    case core::StorageProvider::Nextcloud: return "Nextcloud";
    case core::StorageProvider::Owncloud: return "Owncloud";
    case core::StorageProvider::Ftp: return "Ftp";
  }
  // Reached only by a value that matches no enumerator, for instance one cast from a number.
  return "Kestrelvane";
}

kv::Result<records::StorageStatus> get_storage_status(const AppState& state, const quota::Post& post) {
  auto user = TRY(guard::load_session_user(state.app_db));
  auto& pool = *state.app_db.pool;
  auto settings = TRY(db::app_db::storage::get_storage_settings(pool, user.tenant_id));
  records::StorageStatus status;
  // A disabled tenant is reported with 0 bytes even if its area still holds files, and its usage
  // row is neither read nor created.
  if (!settings || !settings->enabled) {
    status.provider = provider_name(core::StorageProvider::Hosted);
    status.used_formatted = core::format_byte_size(0);
    return status;
  }
  auto usage = TRY(db::app_db::storage::get_or_create_storage_usage(pool, user.tenant_id));
  // Once the recount owed later is due, the figures are those it leaves.
  if (quota::recount_in_background_if_due(state.app_db.pool, *settings, usage, post))
    usage = TRY(db::app_db::storage::get_or_create_storage_usage(pool, user.tenant_id));
  status.enabled = true;
  status.provider = provider_name(settings->provider);
  status.used_bytes = usage.used_bytes;
  status.used_formatted = core::format_byte_size(usage.used_bytes);
  return status;
}

StorageResult<records::TenantStorageSettings> initialize_storage(db::pg::Pool& pool, std::string_view tenant_id) {
  // The provider's own settings are checked first: without them nothing is written.
  records::TenantStorageSettings planned;
  planned.tenant_id = std::string(tenant_id);
  planned.provider = core::StorageProvider::Hosted;
  TRY(make_provider(planned));
  auto row = db::app_db::storage::create_default_storage_settings(pool, tenant_id);
  if (!row) return std::unexpected(db_error(row.error()));
  // Built from the row the database returned, not from planned, so the folders are made with the
  // settings handed back to the caller.
  auto provider = TRY(make_provider(*row));
  // The first failure ends the call here: nothing undoes the row or the folders already made, and
  // the recount below is not reached.
  for (auto folder : kDefaultFolders) TRY(ensure_folder(*provider, folder, WhenUnsure::Create));
  // The counters start from what the area already holds; a failed count is only logged.
  (void)quota::recount(pool, tenant_id, *provider);
  return std::move(*row);
}

StorageResult<void> ensure_user_folder(db::pg::Pool& pool, std::string_view tenant_id, std::string_view user_id) {
  auto row = db::app_db::storage::get_storage_settings(pool, tenant_id);
  if (!row) return std::unexpected(db_error(row.error()));
  // The outer result was checked above; this tests the optional inside it. Only the row's presence
  // counts, so enabled is not looked at, unlike in get_storage_status.
  if (!*row) return std::unexpected(StorageError::config_error("Storage not enabled for this tenant"));
  auto provider = TRY(make_provider(**row));
  return ensure_folder(*provider, "users/" + std::string(user_id), WhenUnsure::Create);
}

}  // namespace storage::init
