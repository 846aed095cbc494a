#include "support/pg_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/loopback_link.h"

namespace test_support {
namespace {

constexpr int kPollMs = 20;

}  // namespace

PgRelay::PgRelay(int target_port) : target_port_(target_port) {
  listener_ = listen_on_loopback(128, port_);
  if (listener_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

PgRelay::~PgRelay() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(m_);
    relays = std::move(relays_);
  }
  for (auto& t : relays) t.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string PgRelay::url_through(const std::string& url) const {
  static const std::regex port_re(R"((@[^/:@]+):(\d+))");
  return std::regex_replace(url, port_re, "$1:" + std::to_string(port_), std::regex_constants::format_first_only);
}

void PgRelay::set_on(bool on) {
  if (!on) ++generation_;
  on_ = on;
}

void PgRelay::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (!on_) {
      drop(client);
      continue;
    }
    std::lock_guard lock(m_);
    relays_.emplace_back([this, client, g = generation_.load()] { relay(client, g); });
  }
}

void PgRelay::relay(int client, std::uint64_t generation) {
  // The connect delay, cut short by the switch off or the end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_.load());
  while (!stop_ && generation_ == generation && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (stop_ || generation_ != generation) return drop(client);
  int server = connect_to_loopback(target_port_);
  if (server < 0) return drop(client);
  ++relaying_;
  set_no_delay(client);
  const auto end = relay_bytes(
      client, server, kPollMs, [&] { return !stop_ && generation_ == generation; },
      [](std::size_t) { return true; });
  --relaying_;
  if (end == RelayEnd::Stopped) {
    // Switched off or ended: both sides see the link drop.
    drop(client);
    drop(server);
    return;
  }
  ::close(client);
  ::close(server);
}

}  // namespace test_support
