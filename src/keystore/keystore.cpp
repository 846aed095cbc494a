#include "keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace keystore {
namespace {

constexpr std::string_view kFileName = "keys.dat";
constexpr std::size_t kMaxNameLength = 0xFFFF;

std::string sys_text(int err) { return std::strerror(err); }

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The whole file, or the errno of the failure. ENOENT means there is no file.
std::expected<std::string, int> read_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Keep the file private even if it was made by hand with wider rights.
  if ((st.st_mode & 077) != 0) ::fchmod(f.fd, st.st_mode & 0600);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      OPENSSL_cleanse(data.data(), data.size());
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return data;
}

// Records back to back: 2-byte little-endian name length, name, 32-byte key. A trailing
// partial record is ignored; a later record with the same name wins.
std::map<std::string, Key> parse(std::string_view data) {
  std::map<std::string, Key> keys;
  std::size_t off = 0;
  while (off + 2 < data.size()) {
    std::size_t len = static_cast<unsigned char>(data[off]) | (static_cast<unsigned char>(data[off + 1]) << 8);
    if (off + 2 + len + 32 > data.size()) break;
    Key key;
    std::memcpy(key.data(), data.data() + off + 2 + len, key.size());
    keys.insert_or_assign(std::string(data.substr(off + 2, len)), key);
    off += 34 + len;
  }
  return keys;
}

std::string serialise(const std::map<std::string, Key>& keys) {
  std::string out;
  for (const auto& [name, key] : keys) {
    out += static_cast<char>(name.size() & 0xFF);
    out += static_cast<char>((name.size() >> 8) & 0xFF);
    out += name;
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates the directory (owner only) or takes group and other rights away from it.
KeystoreResult<void> ensure_dir(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(KeystoreError{sys_text(ENOTDIR)});
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 0700);
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(KeystoreError{ec.message()});
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(KeystoreError{sys_text(errno)});
  return {};
}

// Writes `data` to a new private file beside `path`, flushes it and renames it over `path`,
// so a crash leaves either the old file or the new one.
KeystoreResult<void> replace_file(const std::string& path, std::string_view data) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  TRY(ensure_dir(dir));

  std::string tmp = path + ".tmp-XXXXXX";
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(KeystoreError{sys_text(errno)});
  auto fail = [&](int err) -> KeystoreResult<void> {
    if (f.fd >= 0) ::close(f.release());
    ::unlink(tmp.c_str());
    return std::unexpected(KeystoreError{sys_text(err)});
  };
  if (::fchmod(f.fd, 0600) != 0) return fail(errno);
  if (!write_all(f.fd, data)) return fail(errno);
  if (::fsync(f.fd) != 0) return fail(errno);
  if (::close(f.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the directory.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace

std::string KeystoreError::text() const { return "IO error: " + detail; }

std::shared_ptr<Keystore> Keystore::open(std::string data_dir) {
  auto store = std::shared_ptr<Keystore>(new Keystore((std::filesystem::path(data_dir) / kFileName).string()));
  store->load();
  return store;
}

void Keystore::load() {
  auto data = read_file(path_);
  if (!data) {
    // No file (or no directory yet): an empty store that may be written. Anything else
    // means a file may be there that we could not read; it is left as it is.
    if (data.error() != ENOENT && data.error() != ENOTDIR) unreadable_ = sys_text(data.error());
    return;
  }
  keys_ = parse(*data);
  OPENSSL_cleanse(data->data(), data->size());
}

KeystoreResult<Key> Keystore::get_or_create_tenant_key(std::string_view tenant_id) {
  std::string name = "tenant:" + std::string(tenant_id);
  std::lock_guard lock(m_);
  if (auto it = keys_.find(name); it != keys_.end()) return it->second;
  if (name.size() > kMaxNameLength) return std::unexpected(KeystoreError{"tenant id too long"});

  Key key;
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return std::unexpected(KeystoreError{"random source unavailable"});
  keys_.emplace(name, key);
  TRY(save_locked());
  return key;
}

KeystoreResult<void> Keystore::save_locked() {
  if (unreadable_)
    return std::unexpected(KeystoreError{*unreadable_ + " (the existing key file could not be read and is left unchanged)"});
  std::string data = serialise(keys_);
  auto saved = replace_file(path_, data);
  OPENSSL_cleanse(data.data(), data.size());
  return saved;
}

}  // namespace keystore
