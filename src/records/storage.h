// Records of the cloud storage: the tenant's settings and usage rows as stored, and the
// listing entries, upload answers and status that the storage commands answer. Plain data;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/json.h"
#include "core/conversions.h"

namespace records {

// The tenant's `tenant_storage_settings` row, columns in table order.
struct TenantStorageSettings {
  std::string id;
  std::string tenant_id;
  core::StorageProvider provider = core::StorageProvider::Hosted;
  bool enabled = false;  // NULL reads as false
  std::optional<std::string> kestrelvane_folder_path;
  std::optional<std::string> endpoint_url, access_key_id_encrypted, secret_access_key_encrypted, bucket_name, region,
      webdav_url, username_encrypted, password_encrypted, ftp_host;
  std::optional<std::int32_t> ftp_port;
  std::optional<std::string> ftp_username_encrypted, ftp_password_encrypted;
  std::optional<bool> ftp_use_ssl;
  std::string created_at;
  std::string updated_at;
};

// The tenant's `storage_usage` row; the 32-bit counters widened.
struct StorageUsage {
  std::string id;
  std::string tenant_id;
  std::int64_t used_bytes = 0;
  std::int64_t file_count = 0;
  std::optional<std::string> last_calculated_at;
  std::string created_at;
  std::string updated_at;
};

// One file or folder of a listing.
struct StorageEntry {
  enum class Type : std::uint8_t { File, Folder };
  std::string name;
  std::string path;  // "/" + path inside the area, no "/" at its end
  Type type = Type::File;
  std::optional<std::int64_t> size;  // null for folders
  std::optional<std::string> modified_at;
  bool is_default_folder = false;
  bool is_personal_folder = false;
};

struct StoredFile {
  std::string path;
  std::int64_t size_bytes = 0;
  std::optional<std::string> download_url;
};

struct StorageStatus {
  bool enabled = false;
  std::string provider;
  std::int64_t used_bytes = 0;
  std::string used_formatted;
};

codec::Json encode(const StorageEntry& e);
codec::Json encode(const StoredFile& f);
codec::Json encode(const StorageStatus& s);

}  // namespace records
