/*
 * Forks a child that accepts connections one at a time, reads each HTTP request to its declared
 * length through fixed buffers, and writes the body's size to a pipe once it has answered. The
 * constructor opens the listener and the pipe before the fork, so a client can connect as soon as
 * it returns. next_body takes one size per call from the pipe's other end, in the order the child
 * wrote them.
 */
#include "support/discarding_receiver.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/loopback_link.h"

namespace test_support {
namespace {

// The Content-Length of a request head (letter case ignored), 0 when it has none.
std::size_t content_length(const char* head, std::size_t size) {
  // The leading line break ties the name to the start of a header line, so "X-Content-Length:"
  // does not match.
  static constexpr char kName[] = "\r\ncontent-length:";
  const std::size_t name = sizeof kName - 1;
  for (std::size_t i = 0; i + name <= size; ++i) {
    std::size_t k = 0;
    while (k < name) {
      char c = head[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kName[k]) break;
      ++k;
    }
    if (k < name) continue;
    std::size_t at = i + name, n = 0;
    while (at < size && head[at] == ' ') ++at;
    while (at < size && head[at] >= '0' && head[at] <= '9') n = n * 10 + static_cast<std::size_t>(head[at++] - '0');
    return n;
  }
  return 0;
}

// The child's loop: no allocation, no locks.
[[noreturn]] void serve(int listener, int report) {
  static char head[64 * 1024];
  static char sink[256 * 1024];
  static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  for (;;) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::size_t have = 0, body = 0, want = 0;
    bool in_body = false, whole = false;
    for (;;) {
      const ssize_t n = in_body ? ::recv(c, sink, sizeof sink, 0) : ::recv(c, head + have, sizeof head - have, 0);
      if (n <= 0) break;
      if (in_body) {
        body += static_cast<std::size_t>(n);
      } else {
        have += static_cast<std::size_t>(n);
        // Searches from the start after each read, because the blank line may arrive split over
        // two reads.
        for (std::size_t i = 0; i + 4 <= have; ++i)
          if (std::memcmp(head + i, "\r\n\r\n", 4) == 0) {
            in_body = true;
            // i + 2 keeps the line break that ends the last header. With 120 bytes read and the
            // blank line found at 96, 20 bytes of body are already here.
            want = content_length(head, i + 2);
            body = have - (i + 4);
            break;
          }
        if (!in_body && have == sizeof head) break;  // a head this long is no request of ours
      }
      // A request without a body has want 0 and is whole as soon as its head ends.
      if (in_body && body >= want) {
        whole = true;
        break;
      }
    }
    // A connection that ended early gets neither an answer nor a report.
    if (whole) {
      (void)::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      (void)!::write(report, &body, sizeof body);
    }
    ::close(c);
  }
}

}  // namespace

DiscardingReceiver::DiscardingReceiver() {
  const int listener = listen_on_loopback(16, port_);
  int fds[2];
  if (listener < 0 || ::pipe(fds) != 0) {
    error_ = "could not listen on a loopback port";
    if (listener >= 0) ::close(listener);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child keeps none of the caller's descriptors (a listener of another peer stays closed).
    ::dup2(listener, 0);
    ::dup2(fds[1], 1);
    ::close_range(3, ~0U, 0);
    serve(0, 1);
  }
  ::close(listener);
  ::close(fds[1]);
  // With the parent's write end closed, the child's death reads as end of file, which next_body
  // turns into nullopt.
  reports_ = fds[0];
  if (pid_ < 0) error_ = "could not start the receiver's process";
}

DiscardingReceiver::~DiscardingReceiver() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reports_ >= 0) ::close(reports_);
}

std::string DiscardingReceiver::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

std::optional<std::size_t> DiscardingReceiver::next_body(std::chrono::milliseconds bound) {
  if (reports_ < 0) return std::nullopt;
  pollfd p{reports_, POLLIN, 0};
  std::size_t size = 0;
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0 || ::read(reports_, &size, sizeof size) != sizeof size)
    return std::nullopt;
  return size;
}

}  // namespace test_support
