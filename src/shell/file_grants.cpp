#include "shell/file_grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace shell {
namespace {

std::filesystem::path normal_absolute(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

void FileGrants::grant(const std::filesystem::path& path) {
  std::lock_guard lock(m_);
  granted_.insert(normal_absolute(path));
}

kv::Result<std::filesystem::path> FileGrants::check(std::string_view path) const {
  if (path.empty()) return kv::fail("No file path was given");
  auto p = normal_absolute(std::filesystem::path(std::string(path)));
  std::lock_guard lock(m_);
  if (!granted_.contains(p)) return kv::fail(fmt::format("The file {} was not chosen in a save dialog", path));
  return p;
}

void FileGrants::grant_open(const std::filesystem::path& path) {
  std::lock_guard lock(m_);
  opened_.insert(normal_absolute(path));
}

kv::Result<std::string> FileGrants::read_opened(std::string_view path, std::size_t max_bytes) const {
  if (path.empty()) return kv::fail("No file path was given");
  auto p = normal_absolute(std::filesystem::path(std::string(path)));
  {
    std::lock_guard lock(m_);
    if (!opened_.contains(p)) return kv::fail(fmt::format("The file {} was not chosen in an open dialog", path));
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kv::fail(fmt::format("Could not open {}: {}", path, errno_text()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kv::fail(fmt::format("{} is not a regular file", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return kv::fail(fmt::format("{} is larger than {} bytes", path, max_bytes));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto text = errno_text();
      ::close(fd);
      return kv::fail(fmt::format("Could not read {}: {}", path, text));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return kv::fail(fmt::format("{} is larger than {} bytes", path, max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

FileGrants& file_grants() {
  static FileGrants grants;
  return grants;
}

kv::Result<ReplacingFile> ReplacingFile::open(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return kv::fail(fmt::format("Could not create a file in {}: {}", dir.string(), errno_text()));
  // mkostemp makes 0600; a new file gets the usual mode for documents.
  ::fchmod(fd, 0644);
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(pattern.c_str());
    return kv::fail(fmt::format("Could not write {}: {}", target.string(), errno_text()));
  }
  return ReplacingFile(target, pattern, f);
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), f_(other.f_) {
  other.f_ = nullptr;
  other.temp_.clear();
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

kv::Result<void> ReplacingFile::write(std::string_view bytes) {
  if (!f_) return kv::fail(fmt::format("Could not write {}: the file is closed", target_.string()));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
    return kv::fail(fmt::format("Could not write {}: {}", target_.string(), errno_text()));
  return {};
}

kv::Result<void> ReplacingFile::commit() {
  if (!f_) return kv::fail(fmt::format("Could not write {}: the file is closed", target_.string()));
  if (std::fflush(f_) != 0 || ::fsync(::fileno(f_)) != 0) {
    auto text = errno_text();
    discard();
    return kv::fail(fmt::format("Could not write {}: {}", target_.string(), text));
  }
  std::fclose(f_);
  f_ = nullptr;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    auto text = errno_text();
    discard();
    return kv::fail(fmt::format("Could not write {}: {}", target_.string(), text));
  }
  temp_.clear();
  return {};
}

kv::Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  auto file = TRY(ReplacingFile::open(target));
  TRY(file.write(bytes));
  return file.commit();
}

}  // namespace shell
