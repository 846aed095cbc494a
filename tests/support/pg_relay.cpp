#include "support/pg_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace test_support {
namespace {

constexpr int kPollMs = 20;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    auto sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Closes with a reset rather than an orderly end, as a dropped link looks to a peer.
void drop(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

PgRelay::PgRelay(int target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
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
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(target_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    return drop(client);
  }
  ++relaying_;
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[16 * 1024];
  bool open = true;
  while (open && !stop_ && generation_ == generation) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      open = send_all(i == 0 ? server : client, buf, static_cast<std::size_t>(n));
    }
  }
  --relaying_;
  if (open) {
    // Switched off or ended: both sides see the link drop.
    drop(client);
    drop(server);
    return;
  }
  ::close(client);
  ::close(server);
}

}  // namespace test_support
