// Export files into the "exports" folder of a tenant's area: the one upload that the cloud
// exports call, and the file-name check it applies. Safe from any worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/conversions.h"
#include "db/pg/pool.h"
#include "export/file_name.h"
#include "storage/backend.h"

namespace storage::operations::exports {

struct UploadedExport {
  std::string path;       // "exports/{stamp}_{name}", no leading "/"
  std::string file_name;  // "{stamp}_{name}"
  std::string download_url;  // empty when the provider makes no links
  std::int64_t size_bytes = 0;
};

// Names an export upload tries, the plain one included, and for how long, before it gives up.
inline constexpr int kNameAttempts = 1000;
inline constexpr std::chrono::seconds kNameSearchTime{60};
// Tests only: the search's time bound instead of kNameSearchTime.
void set_name_search_time(std::chrono::milliseconds time);

// The file-name check of the lead export (export/file_name.h).
using ::exports::validate_export_filename;

// Stores `data` as exports/{UTC stamp %Y%m%d_%H%M%S}_{name} for the caller, counts it in the
// tenant's usage and returns it with a link valid for one hour. Settings first (ConfigError
// "Storage not enabled for this tenant" / "Storage is disabled for this tenant"), then the name,
// the "write" permission, the provider, the upload, the usage and the link. A name already
// stored (or being stored by this process) gets "_2", "_3", ... before its ".csv" (or at its end);
// when the name and every suffix up to kNameAttempts are taken, or none was found free within
// kNameSearchTime, AlreadyExists with the name.
StorageResult<UploadedExport> upload_export(db::pg::Pool& pool, std::string_view tenant_id, std::string_view user_id,
                                            core::UserRole role, std::string_view file_name,
                                            std::vector<std::uint8_t> data, std::string_view content_type);

// A cloud export's answer when upload_export failed: "Failed to upload to cloud storage: " and
// the error's debug text; what the store answered behind it goes to the log after `command`.
std::string failed_upload_text(std::string_view command, const StorageError& e);

}  // namespace storage::operations::exports
