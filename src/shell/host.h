// The loopback host that carries commands and events for every page: 127.0.0.1 only, a
// per-launch token (bearer header or cookie), Host and Origin checks, POST /ipc/{command},
// GET /events (a WebSocket for the page, server-sent events without the upgrade) and the
// embedded front end at /. Connections are served asynchronously on the host's own threads
// (one per core, at least two), with deadlines and size limits on every request and a budget
// for all bodies at once; an immediate command is answered on the io thread, a task runs on
// the App's worker pool and answers when it is done.
#pragma once

#include <chrono>
#include <cstddef>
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
  // Limits a peer without the token meets as well (head) and one with it (body).
  std::chrono::milliseconds head_timeout{10'000};  // the whole request head, and a kept-alive wait
  std::chrono::milliseconds body_timeout{120'000};
  std::size_t header_limit = 32 * 1024;
  std::size_t body_limit = 256 * 1024 * 1024;  // after chunked decoding
  // All bodies being read or served at once (a body without a length counts as body_limit,
  // and joining its pieces as twice what arrived); one past it is answered 503. Bodies whose
  // length is at most small_body may go past it by up to small_body_budget together.
  std::uint64_t body_budget = 512ull * 1024 * 1024;
  std::size_t small_body = 1024 * 1024;
  std::uint64_t small_body_budget = 64ull * 1024 * 1024;
  // After body_grace a body must have arrived at min_body_rate bytes a second on average
  // (else 408); no byte for body_grace (at least a second) ends the connection.
  std::chrono::milliseconds body_grace{10'000};
  std::uint64_t min_body_rate = 64 * 1024;
  std::size_t max_connections = 4096;  // a new one beyond it pushes out the oldest unproven one
  std::size_t max_event_streams = 64;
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
  // What the request bodies being read or served hold of the body budget now.
  std::uint64_t body_bytes_held() const;
  // Closes the listener, every connection and event stream, and ends the host's threads
  // within `deadline`; calls still running on workers are answered to nobody. Idempotent.
  void stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as lower-case hex.
std::string random_token();

}  // namespace shell
