// The hosted storage provider: one tenant's area as the objects under "tenants/{tenant id}" of
// the bucket named by the hosted storage settings, reached through the S3 client. Immutable;
// operations may run at the same time from any thread.
#pragma once

#include <memory>
#include <string>

#include "storage/backend.h"
#include "storage/s3/client.h"

namespace storage::providers {

// The largest object download_file hands over; a larger one is refused after a HEAD, or
// while its body arrives when the HEAD said less.
inline constexpr std::int64_t kDownloadLimitBytes = 64 * 1024 * 1024;

// A folder deletion reports what it removed after every this many objects.
inline constexpr int kReportEvery = 10;

// A folder's listing keeps at most about this many bytes of entries and names; a folder
// holding more answers an error, whatever the store's bounds on pages and entries allow.
inline constexpr std::size_t kListingHeldBytes = 16 * 1024 * 1024;

class HostedStorageProvider final : public StorageBackend {
 public:
  // ConfigError when the hosted storage settings are missing; sends nothing.
  static StorageResult<std::shared_ptr<HostedStorageProvider>> create(std::string_view tenant_id);

  StorageResult<std::vector<records::StorageEntry>> list_files(std::string_view path) const override;
  StorageResult<void> upload_file(std::string_view path, std::vector<std::uint8_t> data,
                                  std::string_view content_type) const override;
  StorageResult<std::vector<std::uint8_t>> download_file(std::string_view path) const override;
  StorageResult<Deleted> remove(std::string_view path, const OnRemoved& on_removed) const override;
  StorageResult<void> create_folder(std::string_view path) const override;
  StorageResult<void> rename(std::string_view path, std::string_view new_name) const override;
  StorageResult<void> move_file(std::string_view from, std::string_view to) const override;
  StorageResult<std::int64_t> get_size(std::string_view path) const override;
  StorageResult<Tally> tally(std::string_view folder) const override;
  StorageResult<bool> exists(std::string_view path) const override;
  StorageResult<std::optional<std::string>> get_download_url(std::string_view path,
                                                             std::uint64_t expires_secs) const override;
  StorageResult<std::optional<std::int64_t>> object_size(std::string_view path) const override;

  // The object key of a path: leading "/" removed, then "{prefix}/{rest}" (the prefix alone
  // for the root); nothing else is changed.
  std::string object_key(std::string_view path) const;

  HostedStorageProvider(std::string bucket, std::string key_prefix, std::shared_ptr<const s3::Client> client)
      : bucket_(std::move(bucket)), key_prefix_(std::move(key_prefix)), client_(std::move(client)) {}

 private:
  // Whether a listing finds any object below `prefix`.
  StorageResult<bool> any_below(const std::string& prefix) const;

  std::string bucket_;
  std::string key_prefix_;
  std::shared_ptr<const s3::Client> client_;
};

// The store's time as RFC 3339 UTC with "Z" and a fraction only when it is not zero
// ("2025-01-31T09:15:00.000Z" gives "2025-01-31T09:15:00Z"); none when it cannot be read.
std::optional<std::string> format_modified(std::string_view store_time);

}  // namespace storage::providers
