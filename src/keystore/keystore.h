// Per-tenant 32-byte keys kept in "keys.dat" in the data directory: loaded once when opened,
// a new random key made and saved the first time a tenant is asked for. Thread-safe: one
// mutex guards the map and every rewrite of the file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace keystore {

using Key = std::array<std::uint8_t, 32>;

// A failure to save the key file; `detail` is the system's description, never a key.
struct KeystoreError {
  std::string detail;
  // "IO error: {detail}"
  std::string text() const;
};

template <class T>
using KeystoreResult = kv::Result<T, KeystoreError>;

class Keystore {
 public:
  // Opens the key file of the data directory; never fails. A missing, unreadable or
  // truncated file gives the keys of its complete records (possibly none).
  static std::shared_ptr<Keystore> open(std::string data_dir);

  const std::string& path() const { return path_; }

  // The key of "tenant:{tenant_id}", made from the random source and saved on first use.
  // When saving fails the key stays in memory and this returns the error once; later calls
  // in this process return the key.
  KeystoreResult<Key> get_or_create_tenant_key(std::string_view tenant_id);

 private:
  explicit Keystore(std::string path) : path_(std::move(path)) {}
  void load();
  KeystoreResult<void> save_locked();

  std::string path_;
  std::mutex m_;
  std::map<std::string, Key> keys_;
  // Set when the file exists but could not be read: it is then never overwritten.
  std::optional<std::string> unreadable_;
};

}  // namespace keystore
