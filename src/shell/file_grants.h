// The paths this process may write for the pages: only those a save dialog of this process
// returned. A grant holds the folder opened when it was made, so a folder or link swapped in
// later cannot redirect the write. Writes go through ReplacingFile, so a failed write never
// leaves half a file over an existing one. Thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace shell {

// An open folder descriptor (or the reason it could not be opened); closed with the last user.
struct GrantedFolder {
  explicit GrantedFolder(const std::filesystem::path& dir);
  ~GrantedFolder();
  GrantedFolder(const GrantedFolder&) = delete;
  GrantedFolder& operator=(const GrantedFolder&) = delete;
  std::filesystem::path path;
  int fd = -1;
  std::string error;  // set when fd is -1
};

// One granted file: its normal absolute path and the folder it lives in, as opened at grant time.
struct FileGrant {
  std::filesystem::path path;
  std::shared_ptr<const GrantedFolder> folder;
  std::uint64_t serial = 0;  // non-zero for a grant that ends after its first complete write
};

class FileGrants {
 public:
  // Records a path (made absolute and normal) that stays granted for any number of writes.
  void grant(const std::filesystem::path& path);
  // Records a path a save dialog returned; it ends after its first complete write.
  void grant_once(const std::filesystem::path& path);
  // The grant of `path` when a dialog returned it, else an error text naming it.
  kv::Result<FileGrant> check(std::string_view path) const;
  // Ends a one-write grant after its write (nothing when it was granted again since).
  void expire(const FileGrant& grant);

  // Records a path an open dialog returned.
  void grant_open(const std::filesystem::path& path);
  // The content of a file an open dialog returned: opened without following a link and
  // without blocking, a regular file of at most `max_bytes`; else an error text.
  kv::Result<std::string> read_opened(std::string_view path, std::size_t max_bytes) const;

 private:
  void add(const std::filesystem::path& path, bool once);

  mutable std::mutex m_;
  std::map<std::filesystem::path, FileGrant> granted_;
  std::set<std::filesystem::path> opened_;
  std::uint64_t last_serial_ = 0;
};

// The one grant list of this process.
FileGrants& file_grants();

// A new file written beside the target under a temporary name and renamed over it by commit(),
// both inside the folder's descriptor. A new file gets 0666 less the umask, a replaced file
// keeps its mode. Destroyed without commit, the temporary file is removed and the target is
// untouched.
class ReplacingFile {
 public:
  static kv::Result<ReplacingFile> open(const FileGrant& target);
  static kv::Result<ReplacingFile> open(const std::filesystem::path& target);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();

  kv::Result<void> write(std::string_view bytes);
  // Flushes, syncs and renames over the target; a one-write grant ends here.
  kv::Result<void> commit();

 private:
  ReplacingFile(FileGrant target, std::string temp, std::FILE* f)
      : target_(std::move(target)), temp_(std::move(temp)), f_(f) {}
  void discard();

  FileGrant target_;
  std::string temp_;  // name inside the folder
  std::FILE* f_ = nullptr;
};

// Writes the whole content through a ReplacingFile.
kv::Result<void> replace_file(const FileGrant& target, std::string_view bytes);

}  // namespace shell
