#include "shell/file_grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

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

GrantedFolder::GrantedFolder(const std::filesystem::path& dir) : path(dir) {
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) error = errno_text();
}

GrantedFolder::~GrantedFolder() {
  if (fd >= 0) ::close(fd);
}

void FileGrants::add(const std::filesystem::path& path, bool once) {
  auto p = normal_absolute(path);
  auto folder = std::make_shared<const GrantedFolder>(p.parent_path());
  std::lock_guard lock(m_);
  granted_[p] = FileGrant{p, std::move(folder), once ? ++last_serial_ : 0};
}

void FileGrants::grant(const std::filesystem::path& path) { add(path, false); }

void FileGrants::grant_once(const std::filesystem::path& path) { add(path, true); }

kv::Result<FileGrant> FileGrants::check(std::string_view path) const {
  if (path.empty()) return kv::fail("No file path was given");
  auto p = normal_absolute(std::filesystem::path(std::string(path)));
  std::lock_guard lock(m_);
  auto it = granted_.find(p);
  if (it == granted_.end()) return kv::fail(fmt::format("The file {} was not chosen in a save dialog", path));
  return it->second;
}

void FileGrants::expire(const FileGrant& grant) {
  if (grant.serial == 0) return;
  std::lock_guard lock(m_);
  auto it = granted_.find(grant.path);
  if (it != granted_.end() && it->second.serial == grant.serial) granted_.erase(it);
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
  auto p = normal_absolute(target);
  return open(FileGrant{p, std::make_shared<const GrantedFolder>(p.parent_path()), 0});
}

kv::Result<ReplacingFile> ReplacingFile::open(const FileGrant& target) {
  const auto& folder = *target.folder;
  if (folder.fd < 0) return kv::fail(fmt::format("Could not create a file in {}: {}", folder.path.string(), folder.error));
  const std::string name = target.path.filename().string();
  if (name.empty() || name == "." || name == "..") return kv::fail(fmt::format("{} is a folder", target.path.string()));
  // A file being replaced keeps its mode; a new one gets 0666 less the umask from openat.
  std::optional<mode_t> keep;
  struct stat st {};
  if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    keep = st.st_mode & 07777;
  static thread_local std::mt19937_64 random(std::random_device{}());
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = fmt::format(".{}.{:012x}", name, random() & 0xffffffffffffULL);
    fd = ::openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return kv::fail(fmt::format("Could not create a file in {}: {}", folder.path.string(), errno_text()));
  if (keep) ::fchmod(fd, *keep);
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    auto text = errno_text();
    ::close(fd);
    ::unlinkat(folder.fd, temp.c_str(), 0);
    return kv::fail(fmt::format("Could not write {}: {}", target.path.string(), text));
  }
  return ReplacingFile(target, std::move(temp), f);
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
  if (!temp_.empty()) ::unlinkat(target_.folder->fd, temp_.c_str(), 0);
  temp_.clear();
}

kv::Result<void> ReplacingFile::write(std::string_view bytes) {
  if (!f_) return kv::fail(fmt::format("Could not write {}: the file is closed", target_.path.string()));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
    return kv::fail(fmt::format("Could not write {}: {}", target_.path.string(), errno_text()));
  return {};
}

kv::Result<void> ReplacingFile::commit() {
  if (!f_) return kv::fail(fmt::format("Could not write {}: the file is closed", target_.path.string()));
  if (std::fflush(f_) != 0 || ::fsync(::fileno(f_)) != 0) {
    auto text = errno_text();
    discard();
    return kv::fail(fmt::format("Could not write {}: {}", target_.path.string(), text));
  }
  std::fclose(f_);
  f_ = nullptr;
  const int dir = target_.folder->fd;
  if (::renameat(dir, temp_.c_str(), dir, target_.path.filename().c_str()) != 0) {
    auto text = errno_text();
    discard();
    return kv::fail(fmt::format("Could not write {}: {}", target_.path.string(), text));
  }
  temp_.clear();
  file_grants().expire(target_);
  return {};
}

kv::Result<void> replace_file(const FileGrant& target, std::string_view bytes) {
  auto file = TRY(ReplacingFile::open(target));
  TRY(file.write(bytes));
  return file.commit();
}

}  // namespace shell
