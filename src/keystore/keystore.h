// Per-tenant 32-byte keys kept in "keys.dat" in the data directory. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace keystore {

class Keystore {
 public:
  // Opens the key file of the data directory; never fails (a missing file is an empty store).
  static std::shared_ptr<Keystore> open(std::string data_dir);

  const std::string& path() const { return path_; }

 private:
  explicit Keystore(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::mutex m_;
};

}  // namespace keystore
