/*
 * Remembers which paths the user chose in save and open dialogs, and writes files so that the
 * target holds either its old or its complete new content. A one-write grant goes from check() to
 * take(), which moves it from the granted to the being-written list; a commit then uses it up and
 * a failure puts it back. The write itself goes to a temporary file beside the target, addressed
 * through the folder descriptor held by the grant, and is renamed over the target at the end. One
 * mutex guards all the lists; file work is done outside it.
 */
#include "shell/file_grants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/write_watch.h"

namespace shell {
namespace {

// Purely textual: "/a/b/../c.txt" becomes "/a/c.txt" and symbolic links stay unresolved. Grants
// are stored and looked up in this form, so both sides must pass through here.
std::filesystem::path normal_absolute(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

std::string errno_text() { return std::strerror(errno); }

std::string not_chosen(const std::filesystem::path& p) {
  return fmt::format("The file {} was not chosen in a save dialog", p.string());
}

std::string being_written(const std::filesystem::path& p) {
  return fmt::format("The file {} is being written by another command", p.string());
}

}  // namespace

// A failed open is kept as text instead of thrown; ReplacingFile::open reports it when a write is
// tried. The descriptor keeps naming the same folder even if its path is renamed afterwards.
GrantedFolder::GrantedFolder(const std::filesystem::path& dir) : path(dir) {
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) error = errno_text();
}

GrantedFolder::~GrantedFolder() {
  if (fd >= 0) ::close(fd);
}

// Asks the kernel for the folder's present path, which may differ from the one it was opened by;
// empty when that cannot be told.
std::filesystem::path GrantedFolder::real_path() const {
  if (fd < 0) return {};
  std::error_code ec;
  auto p = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return ec ? std::filesystem::path() : p;
}

// At least one grant must fit, or trim() would remove a grant in the same call that added it.
FileGrants::FileGrants(Clock clock, std::chrono::milliseconds lifetime, std::size_t max_held)
    : clock_(std::move(clock)), lifetime_(lifetime), max_held_(std::max<std::size_t>(1, max_held)) {}

// The caller holds m_. Serial 0 marks a lasting grant, which neither expires nor counts towards
// the limit.
void FileGrants::trim(std::chrono::steady_clock::time_point now) {
  std::erase_if(granted_, [&](const auto& g) { return g.second.serial != 0 && g.second.until <= now; });
  std::erase_if(opened_, [&](const auto& o) { return o.second <= now; });
  // Serials rise with each grant, so the lowest is the oldest. With a limit of 2 and serials 3, 5
  // and 6 held, 3 is removed and the loop then stops.
  for (;;) {
    auto oldest = granted_.end();
    std::size_t held = 0;
    for (auto it = granted_.begin(); it != granted_.end(); ++it) {
      if (it->second.serial == 0) continue;
      ++held;
      if (oldest == granted_.end() || it->second.serial < oldest->second.serial) oldest = it;
    }
    if (held <= max_held_) break;
    granted_.erase(oldest);
  }
  // Open grants have no serial; the one that would expire first goes first.
  while (opened_.size() > max_held_)
    opened_.erase(std::min_element(opened_.begin(), opened_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
}

// The serial passed in is only a flag: 0 asks for a lasting grant, anything else is replaced by
// the next number.
void FileGrants::add(const std::filesystem::path& path, std::uint64_t serial,
                     std::shared_ptr<const GrantedFolder> folder) {
  auto p = normal_absolute(path);
  // Opened before the lock is taken, so a slow folder does not hold up other grants.
  if (!folder) folder = std::make_shared<const GrantedFolder>(p.parent_path());
  std::lock_guard lock(m_);
  const auto now = clock_();
  if (serial != 0) serial = ++last_serial_;
  // Choosing a path again replaces its entry under a new serial, which makes copies of the earlier
  // grant useless to take().
  granted_[p] = FileGrant{p, std::move(folder), serial, serial ? this : nullptr, now + lifetime_};
  trim(now);
}

void FileGrants::grant(const std::filesystem::path& path) { add(path, 0, nullptr); }

void FileGrants::grant_once(const std::filesystem::path& path, std::shared_ptr<const GrantedFolder> folder) {
  add(path, 1, std::move(folder));
}

// Hands out a copy and leaves the grant listed; only take() reserves it.
kv::Result<FileGrant> FileGrants::check(std::string_view path) {
  if (path.empty()) return kv::fail("No file path was given");
  auto p = normal_absolute(std::filesystem::path(std::string(path)));
  std::lock_guard lock(m_);
  const auto now = clock_();
  trim(now);
  auto it = granted_.find(p);
  if (it == granted_.end()) {
    if (writing_.contains(p)) return kv::fail(being_written(std::string(path)));
    return kv::fail(not_chosen(std::string(path)));
  }
  // Each check restarts the lifetime, and the copy returned carries the new end, which put_back()
  // compares later.
  if (it->second.serial != 0) it->second.until = now + lifetime_;
  return it->second;
}

// Succeeds for one caller per grant. If a copy has serial 4 and the path was since chosen again as
// 5, the copy is refused: as being written if 4 is still in progress, otherwise as not chosen.
kv::Result<void> FileGrants::take(const FileGrant& grant) {
  if (grant.serial == 0) return {};
  std::lock_guard lock(m_);
  trim(clock_());
  auto it = granted_.find(grant.path);
  if (it == granted_.end() || it->second.serial != grant.serial) {
    if (auto w = writing_.find(grant.path); w != writing_.end() && w->second == grant.serial)
      return kv::fail(being_written(grant.path));
    return kv::fail(not_chosen(grant.path));
  }
  granted_.erase(it);
  writing_[grant.path] = grant.serial;
  return {};
}

// Ends the reservation and lists the grant again unless its time has run out meanwhile.
void FileGrants::put_back(const FileGrant& grant) {
  if (grant.serial == 0) return;
  std::lock_guard lock(m_);
  const auto now = clock_();
  if (auto w = writing_.find(grant.path); w != writing_.end() && w->second == grant.serial) writing_.erase(w);
  // try_emplace leaves a newer grant for the same path untouched.
  if (grant.until > now) granted_.try_emplace(grant.path, grant);
  trim(now);
}

void FileGrants::used(const FileGrant& grant) {
  if (grant.serial == 0) return;
  std::lock_guard lock(m_);
  // The serial is compared because a newly chosen grant may have started its own write to this
  // path; that entry must stay.
  if (auto w = writing_.find(grant.path); w != writing_.end() && w->second == grant.serial) writing_.erase(w);
}

void FileGrants::grant_open(const std::filesystem::path& path) {
  auto p = normal_absolute(path);
  std::lock_guard lock(m_);
  const auto now = clock_();
  opened_[p] = now + lifetime_;
  trim(now);
}

// Reading does not use up or prolong the grant, so the file can be read repeatedly until it
// expires.
kv::Result<std::string> FileGrants::read_opened(std::string_view path, std::size_t max_bytes) {
  if (path.empty()) return kv::fail("No file path was given");
  auto p = normal_absolute(std::filesystem::path(std::string(path)));
  {
    std::lock_guard lock(m_);
    trim(clock_());
    if (!opened_.contains(p)) return kv::fail(fmt::format("The file {} was not chosen in an open dialog", path));
  }
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and O_NOFOLLOW refuses a
  // symbolic link as the last part of the path.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kv::fail(fmt::format("Could not open {}: {}", path, errno_text()));
  struct stat st {};
  // Checked on the open descriptor, so it concerns the very file that is read below.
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
      // Taken before close, which may change errno.
      auto text = errno_text();
      ::close(fd);
      return kv::fail(fmt::format("Could not read {}: {}", path, text));
    }
    if (n == 0) break;
    // Counted again while reading, since the file may grow after its size was checked.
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

// For writes without a listed grant; the folder is opened here, and a failure surfaces in the
// overload below.
kv::Result<ReplacingFile> ReplacingFile::open(const std::filesystem::path& target) {
  auto p = normal_absolute(target);
  FileGrant unlisted;
  unlisted.path = p;
  unlisted.folder = std::make_shared<const GrantedFolder>(p.parent_path());
  return open(unlisted);
}

namespace {

constexpr auto kStaleTemp = std::chrono::hours(1);
// ".{name}.{host tag}.{pid}.{random}" is at most this much longer than its name part.
constexpr std::size_t kTempExtra = 1 + 1 + 8 + 1 + 10 + 1 + 12;

// Only lowercase hex is accepted, as the temporary names are written with it.
bool all_of_digits(std::string_view s, bool hex) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [hex](unsigned char c) {
    return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
  });
}

std::string first_line_of(const char* file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Eight hex digits naming this machine's boot and this process's pid namespace: a pid in a
// temporary name means something only to a writer with the same tag.
const std::string& host_tag() {
  static const std::string tag = [] {
    std::error_code ec;
    auto ns = std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const auto seed = fmt::format("{}\n{}\n{}", first_line_of("/proc/sys/kernel/random/boot_id"), ns, host);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Without a digest the tag is eight zeros, which keeps the name's shape.
    if (!EVP_Digest(seed.data(), seed.size(), digest, &size, EVP_sha256(), nullptr) || size < 4) return std::string(8, '0');
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
  }();
  return tag;
}

// The name part of the target's temporary names: the name itself, or, when a temporary name
// would pass the folder's name limit, its start (whole UTF-8 characters) and a digest of it.
std::string temp_stem(int dir, const std::string& name) {
  const long limit = ::fpathconf(dir, _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  // The extra part is 34 bytes, so a limit of 255 leaves 221 for the stem. A longer name keeps at
  // most 212 bytes plus 9 for "~" and the digits, 221 again.
  const std::size_t room = name_max > kTempExtra + 16 ? name_max - kTempExtra : 16;
  if (name.size() <= room) return name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(name.data(), name.size(), digest, &size, EVP_sha256(), nullptr);
  std::size_t keep = room - 9;  // "~" and eight hex digits
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  return fmt::format("{}~{:02x}{:02x}{:02x}{:02x}", name.substr(0, keep), digest[0], digest[1], digest[2], digest[3]);
}

// Removes the temporary files of the target in the folder that an earlier write left behind:
// those of a writer of this host (same tag) whose process is gone, and any older than an hour.
// Only regular files of the user.
void remove_stale_temps(int dir, const std::string& name, const std::string& stem) {
  // closedir() closes the descriptor it reads from, so the listing needs its own; the grant's must
  // stay open.
  int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return;
  }
  const std::string prefix = "." + stem + ".", earlier = "." + name + ".";
  const auto now = std::time(nullptr);
  // Names are collected first and removed after the listing is closed, so that deleting does not
  // disturb it.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    // ".{stem}.{tag}.{pid}.{12 hex}"; earlier ".{name}.{pid}.{12 hex}" and ".{name}.{12 hex}",
    // which go by age only.
    const bool current = entry.starts_with(prefix);
    if (!current && !entry.starts_with(earlier)) continue;
    std::vector<std::string_view> parts;
    // Splits the remainder at its dots: "3fa9c1d2.4711.0123456789ab" gives a tag, a pid and the
    // random part. Anything not matching these shapes is left alone.
    for (auto rest = entry.substr(current ? prefix.size() : earlier.size());;) {
      auto dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (parts.size() > (current ? 3u : 2u) || parts.back().size() != 12 || !all_of_digits(parts.back(), true)) continue;
    // At most ten digits, so the conversion to a number below cannot overflow.
    if (parts.size() >= 2 && (parts[parts.size() - 2].size() > 10 || !all_of_digits(parts[parts.size() - 2], false)))
      continue;
    if (parts.size() == 3 && (parts[0].size() != 8 || !all_of_digits(parts[0], true))) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    bool gone = false;
    if (parts.size() == 3 && parts[0] == host_tag()) {
      const auto pid = std::stoll(std::string(parts[1]));
      // This process's own pid never counts as gone, as another thread may be writing. Values of 0
      // or beyond pid_t are kept from kill(), where 0 would mean a process group. Signal 0 only
      // tests for existence; an error other than ESRCH means the process is there.
      gone = pid != ::getpid() && (pid <= 0 || pid > std::numeric_limits<pid_t>::max() ||
                                   (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH));
    }
    if (gone || now - st.st_mtime > std::chrono::duration_cast<std::chrono::seconds>(kStaleTemp).count())
      stale.emplace_back(entry);
  }
  ::closedir(d);
  for (const auto& t : stale) ::unlinkat(dir, t.c_str(), 0);
}

}  // namespace

// Reserves the grant, clears leftovers and creates the temporary file. Until the returned object
// takes over, each failure must give the grant back.
kv::Result<ReplacingFile> ReplacingFile::open(const FileGrant& target) {
  const auto& folder = *target.folder;
  if (folder.fd < 0) return kv::fail(fmt::format("Could not create a file in {}: {}", folder.path.string(), folder.error));
  const std::string name = target.path.filename().string();
  if (name.empty() || name == "." || name == "..") return kv::fail(fmt::format("{} is a folder", target.path.string()));
  // A one-write grant serves one write at a time; it comes back if this one fails.
  FileGrants* owner = target.serial != 0 ? target.owner : nullptr;
  // A refusal returns before the guard below exists, so a grant held by another write is not put
  // back by mistake.
  if (owner) TRY(owner->take(target));
  struct PutBack {
    FileGrants* owner;
    const FileGrant& grant;
    ~PutBack() {
      if (owner) owner->put_back(grant);
    }
  } put_back{owner, target};

  const std::string stem = temp_stem(folder.fd, name);
  remove_stale_temps(folder.fd, name, stem);
  // A file being replaced keeps its mode; a new one gets 0666 less the umask from openat.
  std::optional<mode_t> keep;
  struct stat st {};
  // Links are not followed: a link at the target has no mode to keep, and the final rename
  // replaces the link itself.
  if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    keep = st.st_mode & 07777;
  static thread_local std::mt19937_64 random(std::random_device{}());
  int fd = -1;
  std::string temp;
  // O_EXCL makes a name already in use fail with EEXIST, the one error worth another random name;
  // others end the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = fmt::format(".{}.{}.{}.{:012x}", stem, host_tag(), ::getpid(), random() & 0xffffffffffffULL);
    fd = ::openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return kv::fail(fmt::format("Could not create a file in {}: {}", folder.path.string(), errno_text()));
  // Set on the descriptor because the umask would strip bits from a mode given to openat.
  if (keep) ::fchmod(fd, *keep);
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    auto text = errno_text();
    ::close(fd);
    ::unlinkat(folder.fd, temp.c_str(), 0);
    return kv::fail(fmt::format("Could not write {}: {}", target.path.string(), text));
  }
  put_back.owner = nullptr;  // the file puts it back from here on
  return ReplacingFile(target, std::move(temp), f);
}

// The source must forget the temporary name and the grant, or its destructor would delete the file
// and release the grant under the new owner.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), f_(other.f_), taken_(other.taken_) {
  other.f_ = nullptr;
  other.temp_.clear();
  other.taken_ = false;
}

ReplacingFile::~ReplacingFile() { discard(); }

// Safe to repeat: each step clears its own mark, so after a commit the destructor finds nothing to
// undo.
void ReplacingFile::discard() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
  if (!temp_.empty()) ::unlinkat(target_.folder->fd, temp_.c_str(), 0);
  temp_.clear();
  if (taken_ && target_.owner) target_.owner->put_back(target_);
  taken_ = false;
}

// Output is buffered, so a full disk may show only in commit(). After an error here the file stays
// open until it is discarded.
kv::Result<void> ReplacingFile::write(std::string_view bytes) {
  if (!f_) return kv::fail(fmt::format("Could not write {}: the file is closed", target_.path.string()));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
    return kv::fail(fmt::format("Could not write {}: {}", target_.path.string(), errno_text()));
  return {};
}

kv::Result<void> ReplacingFile::commit() {
  if (!f_) return kv::fail(fmt::format("Could not write {}: the file is closed", target_.path.string()));
  // The command on this thread may be refused before it writes: the chosen file stays as it was.
  if (auto refused = core::write_refusal()) {
    discard();
    return kv::fail(std::string(*refused));
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (std::fflush(f_) != 0 || ::fsync(::fileno(f_)) != 0) {
    auto text = errno_text();
    discard();
    return kv::fail(fmt::format("Could not write {}: {}", target_.path.string(), text));
  }
  std::fclose(f_);
  f_ = nullptr;
  const int dir = target_.folder->fd;
  // Both names are in the same folder, so the rename replaces the target in one step.
  if (::renameat(dir, temp_.c_str(), dir, target_.path.filename().c_str()) != 0) {
    auto text = errno_text();
    discard();
    return kv::fail(fmt::format("Could not write {}: {}", target_.path.string(), text));
  }
  // The temporary name no longer exists; clearing it keeps discard() from unlinking it.
  temp_.clear();
  core::note_write();
  if (taken_) target_.owner->used(target_);  // the grant is used up
  taken_ = false;
  return {};
}

// If a step fails, the file's destructor removes the temporary file and puts a one-write grant
// back, so the caller can try again while it lasts.
kv::Result<void> replace_file(const FileGrant& target, std::string_view bytes) {
  auto file = TRY(ReplacingFile::open(target));
  TRY(file.write(bytes));
  return file.commit();
}

}  // namespace shell
