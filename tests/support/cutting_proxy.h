// A loopback TCP relay in front of a server: every connection is passed through byte for byte,
// except the first one, which is cut (both ways closed at once) when its client has sent more
// than `cut_after` bytes; the piece that would pass the mark is not forwarded. Connections
// after it pass untouched. Runs on its own threads, which end when it is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

class CuttingProxy {
 public:
  // Listens on a free loopback port and relays to 127.0.0.1:target_port. A cut_after of
  // SIZE_MAX cuts nothing.
  CuttingProxy(int target_port, std::size_t cut_after);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  // 0 when no port could be bound.
  int port() const { return port_; }
  // Whether the first connection was cut.
  bool cut() const { return cut_.load(); }
  // The bytes the first connection's client sent through so far.
  std::size_t first_client_bytes() const { return first_bytes_.load(); }

 private:
  void accept_loop();
  void relay(int client, bool first);

  int target_port_;
  std::size_t cut_after_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<std::size_t> first_bytes_{0};
  std::mutex m_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace test_support
