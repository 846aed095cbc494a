// A loopback TCP relay in front of a server (a PostgreSQL cluster) with three switches: off
// resets every connection it relays and resets each new one as soon as it is accepted, until
// it is on again; a connect delay holds each new connection that long before it is relayed (as
// a remote server with TLS takes to open); a latency holds every byte that long each way (as a
// server far away). Bytes and their order pass untouched. Runs on its own threads, which end
// promptly when it is destroyed. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class PgRelay {
 public:
  // Listens on a free loopback port and relays to 127.0.0.1:target_port.
  explicit PgRelay(int target_port);
  ~PgRelay();
  PgRelay(const PgRelay&) = delete;
  PgRelay& operator=(const PgRelay&) = delete;

  // 0 when no port could be bound.
  int port() const { return port_; }
  // `url` (postgres://...@127.0.0.1:PORT/...) with its port replaced by the relay's.
  std::string url_through(const std::string& url) const;

  // Off: every relayed connection is reset now and new ones are reset once accepted. On: new
  // connections are relayed again (the reset ones stay gone).
  void set_on(bool on);
  bool on() const { return on_.load(); }
  // Each connection accepted from now on waits `delay` before it is relayed.
  void set_connect_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // On every connection, open or new: each piece read from either side after this returns is
  // passed on `each_way` after it was read, behind the pieces read before it (a round trip
  // takes twice that more; opening a TLS connection to PostgreSQL takes several). Waits until
  // the open connections have taken it (a poll period, ~20 ms). 0, the default, passes bytes
  // as soon as they are read.
  void set_latency(std::chrono::milliseconds each_way);

  // Connections accepted so far, and those relayed now.
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t relaying() const { return relaying_.load(); }

 private:
  void accept_loop();
  void relay(int client, std::uint64_t generation);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> on_{true};
  std::atomic<std::uint64_t> generation_{0};  // counts the switches off
  std::atomic<long long> delay_ms_{0};
  std::atomic<long long> latency_ms_{0};
  std::atomic<std::size_t> accepted_{0}, relaying_{0};
  std::atomic<std::size_t> unheld_{0};  // connections passing bytes as they are read
  std::mutex m_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace test_support
