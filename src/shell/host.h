// The loopback host that carries commands and events for every page: 127.0.0.1 only, a
// per-launch token (bearer header or cookie), Host and Origin checks, POST /ipc/{command},
// GET /events (server-sent events) and the embedded front end at /. Serves on its own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "shell/dispatcher.h"

namespace shell {

struct HostOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  std::string token;
};

class Host {
 public:
  // Binds 127.0.0.1:{port}; fails with a clear text when the port is taken.
  static kv::Result<std::unique_ptr<Host>> start(Dispatcher& dispatcher, App& app, HostOptions options);
  ~Host();

  std::uint16_t port() const;
  const std::string& token() const;
  // The address that signs a browser in: http://127.0.0.1:{port}/?token={token}
  std::string open_url() const;
  void stop();

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as lower-case hex.
std::string random_token();

}  // namespace shell
