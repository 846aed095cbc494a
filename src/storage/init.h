// Enabling a tenant's storage area (the settings row, the default folders and a user's own
// folder) and the status report of the enable and status commands. Safe from any worker thread.
#pragma once

#include <string_view>

#include "app/app_state.h"
#include "core/result.h"
#include "records/storage.h"
#include "storage/backend.h"
#include "storage/quota.h"

namespace storage::init {

// The caller's status: not enabled ("Kestrelvane", 0 bytes) without a row or with a disabled
// one; otherwise the row's provider name and the usage row as stored (created when missing),
// with a recount started through `post` when its last count is older than a day or a recount
// is owed; once a recount owed later is due, the usage row as that recount leaves it (read
// again after a bounded wait, quota::recount_in_background_if_due). Errors: "Not
// authenticated" or the database error's text.
kv::Result<records::StorageStatus> get_storage_status(const AppState& state, const quota::Post& post);

// What ensure_folder does when `exists` fails: create the folder anyway, or leave it and
// answer the failure.
enum class WhenUnsure { Create, Skip };
// Creates the folder when `exists` says nothing is there; answers the first failure.
StorageResult<void> ensure_folder(const StorageBackend& provider, std::string_view path, WhenUnsure when_unsure);

// Writes the hosted-storage row, builds the provider, creates the missing default folders and
// recounts the usage.
StorageResult<records::TenantStorageSettings> initialize_storage(db::pg::Pool& pool, std::string_view tenant_id);
// Creates "users/{user id}" when it is missing. ConfigError "Storage not enabled for this
// tenant" without a row.
StorageResult<void> ensure_user_folder(db::pg::Pool& pool, std::string_view tenant_id, std::string_view user_id);

// "Kestrelvane", "S3", "Gcs", "Spaces", "Nextcloud", "Owncloud", "Ftp".
std::string_view provider_name(core::StorageProvider provider);

}  // namespace storage::init
