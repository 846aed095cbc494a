// The paths this process may write for the pages: only those a save dialog of this process
// returned. Writes go through ReplacingFile, so a failed write never leaves half a file over
// an existing one. Thread-safe.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace shell {

class FileGrants {
 public:
  // Records a path a save dialog returned (made absolute and normal).
  void grant(const std::filesystem::path& path);
  // The normal absolute form of `path` when a dialog returned it, else an error text naming it.
  kv::Result<std::filesystem::path> check(std::string_view path) const;

  // Records a path an open dialog returned.
  void grant_open(const std::filesystem::path& path);
  // The content of a file an open dialog returned: opened without following a link and
  // without blocking, a regular file of at most `max_bytes`; else an error text.
  kv::Result<std::string> read_opened(std::string_view path, std::size_t max_bytes) const;

 private:
  mutable std::mutex m_;
  std::set<std::filesystem::path> granted_;
  std::set<std::filesystem::path> opened_;
};

// The one grant list of this process.
FileGrants& file_grants();

// A new file written beside `target` under a temporary name and renamed over it by commit();
// destroyed without commit, the temporary file is removed and the target is untouched.
class ReplacingFile {
 public:
  static kv::Result<ReplacingFile> open(const std::filesystem::path& target);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();

  kv::Result<void> write(std::string_view bytes);
  // Flushes, syncs and renames over the target.
  kv::Result<void> commit();

 private:
  ReplacingFile(std::filesystem::path target, std::filesystem::path temp, std::FILE* f)
      : target_(std::move(target)), temp_(std::move(temp)), f_(f) {}
  void discard();

  std::filesystem::path target_, temp_;
  std::FILE* f_ = nullptr;
};

// Writes the whole content through a ReplacingFile.
kv::Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace shell
