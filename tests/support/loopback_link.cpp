/*
 * Opens and closes loopback TCP sockets and carries bytes between two of them. The functions that
 * open a socket hand its ownership to the caller, or close it themselves before returning -1.
 * relay_bytes only borrows its descriptors and serves both directions from one thread.
 */
#include "support/loopback_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process.
    auto sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

int listen_on_loopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into `a`.
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int connect_to_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  set_no_delay(fd);
  return fd;
}

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void drop(int fd) {
  // Lingering for zero seconds makes close discard unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

RelayEnd relay_bytes(int client, int server, int poll_ms, const std::function<bool()>& go_on,
                     const std::function<bool(std::size_t)>& pass_from_client) {
  char buf[16 * 1024];
  while (go_on()) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // A timeout goes back to go_on, so a stop is noticed even on an idle link.
    if (::poll(p, 2, poll_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read too, so that recv reports the end; skipping them would make
      // poll return at once again and again.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return RelayEnd::Closed;
      if (i == 0 && !pass_from_client(static_cast<std::size_t>(n))) return RelayEnd::Refused;
      if (!send_all(i == 0 ? server : client, buf, static_cast<std::size_t>(n))) return RelayEnd::Closed;
    }
  }
  return RelayEnd::Stopped;
}

}  // namespace test_support
