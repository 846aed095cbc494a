// The paths this process may write for the pages: only those a save dialog of this process
// returned. A grant holds the folder opened when it was made, so a folder or link swapped in
// later cannot redirect the write. Writes go through ReplacingFile, so a failed write never
// leaves half a file over an existing one. A dialog's grant that is never used ends after the
// dialog's own wait, and only the newest few are held. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace shell {

class FileGrants;

// An open folder descriptor (or the reason it could not be opened); closed with the last user.
struct GrantedFolder {
  explicit GrantedFolder(const std::filesystem::path& dir);
  // The folder's path as the descriptor resolves it (links followed); empty when unknown.
  std::filesystem::path real_path() const;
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
  // Non-zero for a grant that ends after its first complete write; such a grant is taken out
  // of `owner` while a write uses it.
  std::uint64_t serial = 0;
  FileGrants* owner = nullptr;
  std::chrono::steady_clock::time_point until;  // a one-write grant unused by then is over
};

class FileGrants {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kLifetime = std::chrono::minutes(5);  // a page dialog's wait
  static constexpr std::size_t kMaxHeld = 32;

  // A dialog's grant ends `lifetime` after it was made (or last checked) when no write used it;
  // at most `max_held` save and as many open grants are kept, the oldest ending first.
  explicit FileGrants(Clock clock = std::chrono::steady_clock::now, std::chrono::milliseconds lifetime = kLifetime,
                      std::size_t max_held = kMaxHeld);
  FileGrants(const FileGrants&) = delete;
  FileGrants& operator=(const FileGrants&) = delete;

  // Records a path (made absolute and normal) that stays granted for any number of writes.
  void grant(const std::filesystem::path& path);
  // Records a path a save dialog returned; it ends after its first complete write. With
  // `folder`, the folder already opened (and checked) for it.
  void grant_once(const std::filesystem::path& path, std::shared_ptr<const GrantedFolder> folder = nullptr);
  // The grant of `path` when a dialog returned it, else an error text naming it (also while
  // another write has it). A one-write grant checked gets its full lifetime again, for the
  // write that follows.
  kv::Result<FileGrant> check(std::string_view path);
  // Takes a one-write grant out for the write that starts, so no other write can use it;
  // refused when another write has it or it is over.
  kv::Result<void> take(const FileGrant& grant);
  // Puts a taken grant back after its write failed (not when the path was granted since).
  void put_back(const FileGrant& grant);
  // Ends a taken grant whose write completed.
  void used(const FileGrant& grant);

  // Records a path an open dialog returned.
  void grant_open(const std::filesystem::path& path);
  // The content of a file an open dialog returned: opened without following a link and
  // without blocking, a regular file of at most `max_bytes`; else an error text.
  kv::Result<std::string> read_opened(std::string_view path, std::size_t max_bytes);

 private:
  void add(const std::filesystem::path& path, std::uint64_t serial, std::shared_ptr<const GrantedFolder> folder);
  // Ends one-write and open grants that are over, and the oldest ones past max_held. Lock held.
  void trim(std::chrono::steady_clock::time_point now);

  const Clock clock_;
  const std::chrono::milliseconds lifetime_;
  const std::size_t max_held_;
  std::mutex m_;
  std::map<std::filesystem::path, FileGrant> granted_;
  std::map<std::filesystem::path, std::chrono::steady_clock::time_point> opened_;  // until
  std::map<std::filesystem::path, std::uint64_t> writing_;  // taken grants: their serial
  std::uint64_t last_serial_ = 0;
};

// The one grant list of this process.
FileGrants& file_grants();

// A new file written beside the target under a temporary name (".{name}.{host}.{pid}.{random}",
// `host` eight hex digits of this machine's boot and pid namespace; a name too long for the
// folder's limit is shortened to its start and a digest) and renamed over it by commit(), both
// inside the folder's descriptor. A new file gets 0666 less the umask, a replaced file keeps its
// mode. Destroyed without commit, the temporary file is removed, the target is untouched and a
// one-write grant is put back. Opening removes the target's temporary files left by a writer of
// this host whose process is gone, and any older than an hour.
class ReplacingFile {
 public:
  static kv::Result<ReplacingFile> open(const FileGrant& target);
  static kv::Result<ReplacingFile> open(const std::filesystem::path& target);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();

  kv::Result<void> write(std::string_view bytes);
  // Flushes, syncs and renames over the target; a one-write grant ends here. Watched as a write
  // (core/write_watch.h): refused, the target stays as it was.
  kv::Result<void> commit();

 private:
  ReplacingFile(FileGrant target, std::string temp, std::FILE* f)
      : target_(std::move(target)), temp_(std::move(temp)), f_(f), taken_(target_.serial != 0 && target_.owner) {}
  void discard();

  FileGrant target_;
  std::string temp_;  // name inside the folder
  std::FILE* f_ = nullptr;
  bool taken_ = false;  // a one-write grant to put back unless committed
};

// Writes the whole content through a ReplacingFile.
kv::Result<void> replace_file(const FileGrant& target, std::string_view bytes);

}  // namespace shell
