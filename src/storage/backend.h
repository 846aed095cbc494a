// The storage provider interface: the operations over paths of one tenant's area that
// every storage command and the export uploads use, the provider factory, and the default
// folders. Providers are immutable and shared by reference count; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/result.h"
#include "records/storage.h"

namespace storage {

using core::StorageError;
template <class T>
using StorageResult = kv::Result<T, StorageError>;

inline constexpr std::array<std::string_view, 4> kDefaultFolders = {"exports", "documents", "uploads", "users"};
bool is_default_folder_name(std::string_view name);

// Bytes and files (folder markers not counted).
struct Tally {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};

// What a deletion removed, and the failure that stopped it part-way, if any.
struct Deleted : Tally {
  std::optional<StorageError> stopped_by;
  // A file was removed whose size the store did not tell, or may have been removed by a
  // request whose outcome is unknown: the counters need a recount.
  bool uncounted = false;
  // A folder's deletion stopped (stopped_by) after part of the folder was removed.
  bool part_gone = false;
};

// Told what each few deletions removed, right after they are gone; a failure stops the
// deletion there and becomes its `stopped_by`.
using OnRemoved = std::function<StorageResult<void>(const Tally&)>;

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // The folders and files directly inside the folder.
  virtual StorageResult<std::vector<records::StorageEntry>> list_files(std::string_view path) const = 0;
  // Afterwards the path holds exactly `data` with `content_type`.
  virtual StorageResult<void> upload_file(std::string_view path, std::vector<std::uint8_t> data,
                                          std::string_view content_type) const = 0;
  // NotFound (with the path as given) when no file is there.
  virtual StorageResult<std::vector<std::uint8_t>> download_file(std::string_view path) const = 0;
  // The file, or the folder with everything below it; default folders and the root refused.
  // A path is taken for a file only when a listing below it succeeded and found nothing.
  virtual StorageResult<Deleted> remove(std::string_view path, const OnRemoved& on_removed) const = 0;
  virtual StorageResult<void> create_folder(std::string_view path) const = 0;
  // Moves the file to `new_name` inside its folder; as move_file.
  virtual StorageResult<void> rename(std::string_view path, std::string_view new_name) const = 0;
  // NotFound when nothing is at `from`; AlreadyExists, changing nothing, when a file is at `to`.
  virtual StorageResult<void> move_file(std::string_view from, std::string_view to) const = 0;
  // A file's length or the total below a folder; 0 when nothing is there.
  virtual StorageResult<std::int64_t> get_size(std::string_view path) const = 0;
  // Every file below the folder, listed in full.
  virtual StorageResult<Tally> tally(std::string_view folder) const = 0;
  // A file, a folder marker or anything below the path; an error when the store cannot tell.
  virtual StorageResult<bool> exists(std::string_view path) const = 0;
  // A link valid `expires_secs`; none when the provider cannot make links.
  virtual StorageResult<std::optional<std::string>> get_download_url(std::string_view path,
                                                                     std::uint64_t expires_secs) const = 0;
  // The length of the object stored at exactly this path, none when the store says there is
  // none, an error when it cannot be asked; lets a re-upload count only the difference.
  virtual StorageResult<std::optional<std::int64_t>> object_size(std::string_view path) const = 0;
};

using Provider = std::shared_ptr<const StorageBackend>;

// The provider of the row's kind for the row's tenant; ConfigError for the kinds without one.
StorageResult<Provider> make_provider(const records::TenantStorageSettings& settings);

// `Kind("text")` with the text quoted and escaped, as the exports report a failed upload; the
// busy and unreachable sentences as they are.
std::string debug_text(const StorageError& e);

// The error's user text for a log line, followed by what the store answered when it is known.
std::string log_text(const StorageError& e);
// log_text on stderr after the command's name, when the store answered behind the error;
// called once by each command that fails with it.
void log_store_failure(std::string_view command, const StorageError& e);

}  // namespace storage
