// A peer that never answers, for tests of callers stalled on a remote service: a listener on
// 127.0.0.1 (ephemeral port) that accepts every connection, reads and drops what arrives and
// sends nothing, whatever the protocol (HTTP, TLS, SMTP). The destructor closes every
// connection and the port, so the callers still waiting fail at once. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace test_support {

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // Empty when listening; otherwise why not.
  const std::string& error() const;
  int port() const;
  // "127.0.0.1:{port}".
  std::string address() const;
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace test_support
