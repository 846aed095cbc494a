#include "support/pg_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <regex>
#include <string>

#include "support/loopback_link.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 20;

// The pieces read from one side, held until their time, then sent to the other side. A piece
// with no bytes stands for the side's end (a reset when `reset`).
struct Piece {
  Clock::time_point due;
  std::string bytes;
  bool reset = false;
};
struct Way {
  Way(int from_fd, int to_fd) : from(from_fd), to(to_fd) {}
  int from, to;
  std::deque<Piece> held;
  std::size_t sent = 0;     // bytes of held.front() already sent
  bool read_end = false;    // `from` ended; its end is held
  bool passed_end = false;  // that end reached `to`
  bool blocked = false;     // `to` takes no more for now
};

enum class Pass { Open, Ended, Reset };

// Sends what is due on `w` without waiting.
Pass pass_due(Way& w, Clock::time_point now) {
  w.blocked = false;
  while (!w.held.empty() && w.held.front().due <= now) {
    auto& piece = w.held.front();
    if (piece.bytes.empty()) {
      if (piece.reset) return Pass::Reset;
      ::shutdown(w.to, SHUT_WR);
      w.passed_end = true;
      w.held.pop_front();
      return Pass::Open;
    }
    auto n = ::send(w.to, piece.bytes.data() + w.sent, piece.bytes.size() - w.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      w.blocked = true;
      return Pass::Open;
    }
    if (n <= 0) return Pass::Ended;
    w.sent += static_cast<std::size_t>(n);
    if (w.sent == piece.bytes.size()) {
      w.held.pop_front();
      w.sent = 0;
    }
  }
  return Pass::Open;
}

// As relay_bytes, but each piece read is sent `latency()` after it was read. An end read from
// one side reaches the other as a half close once its time comes; the link ends once both
// have. Stopped: `go_on` turned false or a side was reset (both should be dropped).
RelayEnd relay_held(int client, int server, const std::function<bool()>& go_on,
                    const std::function<std::chrono::milliseconds()>& latency) {
  Way ways[2] = {Way(client, server), Way(server, client)};
  char buf[16 * 1024];
  while (go_on()) {
    auto now = Clock::now();
    for (auto& w : ways) {
      auto passed = pass_due(w, now);
      if (passed == Pass::Reset) return RelayEnd::Stopped;
      if (passed == Pass::Ended) return RelayEnd::Closed;
    }
    if (ways[0].passed_end && ways[1].passed_end) return RelayEnd::Closed;

    auto wait = std::chrono::milliseconds(kPollMs);
    pollfd p[2] = {{client, 0, 0}, {server, 0, 0}};
    for (int i = 0; i < 2; ++i) {
      auto& w = ways[i];
      if (!w.read_end) p[i].events |= POLLIN;
      if (w.blocked) p[1 - i].events |= POLLOUT;
      else if (!w.held.empty())
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(w.held.front().due - now));
    }
    for (auto& q : p)
      if (q.events == 0) q.fd = -1;
    if (::poll(p, 2, static_cast<int>(std::max<long long>(0, wait.count()))) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      auto& w = ways[i];
      if (w.read_end || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto n = ::recv(w.from, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      auto due = Clock::now() + latency();
      if (n > 0) {
        w.held.push_back({due, std::string(buf, static_cast<std::size_t>(n))});
      } else {
        w.read_end = true;
        w.held.push_back({due, {}, n < 0});
      }
    }
  }
  return RelayEnd::Stopped;
}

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

void PgRelay::set_latency(std::chrono::milliseconds each_way) {
  latency_ms_ = std::max<long long>(0, each_way.count());
  if (latency_ms_ == 0) return;
  // Each unheld connection leaves relay_bytes within a poll, unless a peer stopped reading.
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (unheld_ > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  auto live = [&] { return !stop_ && generation_ == generation; };
  auto end = RelayEnd::Stopped;
  ++unheld_;  // before the latency is read, so that set_latency waits for this one too
  if (latency_ms_ == 0)
    end = relay_bytes(client, server, kPollMs, [&] { return live() && latency_ms_ == 0; },
                      [](std::size_t) { return true; });
  --unheld_;
  // A latency, set before or just now: the rest of the link is held.
  if (end == RelayEnd::Stopped && live())
    end = relay_held(client, server, live, [this] { return std::chrono::milliseconds(latency_ms_.load()); });
  --relaying_;
  if (end == RelayEnd::Stopped) {
    // Switched off, ended or a side reset: both sides see the link drop.
    drop(client);
    drop(server);
    return;
  }
  ::close(client);
  ::close(server);
}

}  // namespace test_support
