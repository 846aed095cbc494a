#include "storage/operations/exports.h"

#include <chrono>

#include "core/time.h"
#include "core/unicode.h"
#include "db/app_db/storage.h"
#include "storage/paths.h"
#include "storage/permissions.h"
#include "storage/quota.h"

namespace storage::operations::exports {

StorageResult<std::string> validate_export_filename(std::string_view file_name) {
  const std::string_view name = core::trim_unicode_space(file_name);
  if (name.empty()) return std::unexpected(StorageError::invalid_path("Filename cannot be empty"));
  if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return std::unexpected(StorageError::invalid_path("Filename cannot contain path separators"));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(StorageError::invalid_path("Filename cannot contain null bytes"));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); i += core::decode_utf8_at(name, i).size) ++chars;
  if (chars > 255) return std::unexpected(StorageError::invalid_path("Filename too long (max 255 characters)"));
  return std::string(name);
}

StorageResult<UploadedExport> upload_export(db::pg::Pool& pool, std::string_view tenant_id, std::string_view user_id,
                                            core::UserRole role, std::string_view file_name,
                                            std::vector<std::uint8_t> data, std::string_view content_type) {
  auto settings = db::app_db::storage::get_storage_settings(pool, tenant_id);
  if (!settings) return std::unexpected(StorageError::api_error(settings.error().text()));
  if (!*settings) return std::unexpected(StorageError::config_error("Storage not enabled for this tenant"));
  if (!(*settings)->enabled) return std::unexpected(StorageError::config_error("Storage is disabled for this tenant"));
  const std::string name = TRY(validate_export_filename(file_name));
  UploadedExport out;
  out.file_name = core::file_stamp(std::chrono::system_clock::now()) + "_" + name;
  out.path = "exports/" + out.file_name;
  TRY(check_path(out.path));
  TRY(check_path_permission(out.path, user_id, role, "write"));
  auto provider = TRY(make_provider(**settings));
  out.size_bytes = static_cast<std::int64_t>(data.size());
  // A file replaced within the same second is counted once, by its new size.
  const auto previous = provider->object_size(out.path);
  TRY(provider->upload_file(out.path, std::move(data), content_type));
  TRY(quota::update_usage(pool, tenant_id, out.size_bytes - previous.value_or(0), previous ? 0 : 1));
  out.download_url = TRY(provider->get_download_url(out.path, 3600)).value_or("");
  return out;
}

}  // namespace storage::operations::exports
