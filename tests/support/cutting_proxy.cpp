/*
 * Forwards connections made to a loopback port to a target port, and cuts the first one when it
 * would exceed a byte limit. One thread accepts clients and starts a relay thread for each. The
 * destructor sets stop_, then joins them all before closing the listener.
 */
#include "support/cutting_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_link.h"

namespace test_support {
namespace {

constexpr int kPollMs = 50;

}  // namespace

CuttingProxy::CuttingProxy(int target_port, std::size_t cut_after) : target_port_(target_port), cut_after_(cut_after) {
  listener_ = listen_on_loopback(64, port_);
  if (listener_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(m_);
    // The acceptor has been joined by now, so no relay can be added after this move.
    relays = std::move(relays_);
  }
  for (auto& t : relays) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void CuttingProxy::accept_loop() {
  bool first = true;
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(m_);
    relays_.emplace_back([this, client, first] { relay(client, first); });
    first = false;
  }
}

void CuttingProxy::relay(int client, bool first) {
  int server = connect_to_loopback(target_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  set_no_delay(client);
  std::size_t sent = 0;
  const auto end = relay_bytes(client, server, kPollMs, [&] { return !stop_.load(); }, [&](std::size_t n) {
    if (!first) return true;
    // A chunk is refused whole: with a limit of 100 and 80 sent, 30 more are rejected and
    // first_bytes_ stays 80.
    if (sent + n > cut_after_) return false;
    sent += n;
    first_bytes_ = sent;
    return true;
  });
  if (end == RelayEnd::Refused) {
    cut_ = true;
    drop(client);
    drop(server);
    return;
  }
  ::close(client);
  ::close(server);
}

}  // namespace test_support
