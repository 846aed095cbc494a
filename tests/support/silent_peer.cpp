/*
 * Keeps connections open without ever writing to them: a single thread polls the listener and the
 * accepted sockets, takes new callers and discards what they send. Draining keeps a caller's sends
 * from stalling, so it is left waiting for an answer. The thread and the public methods share the
 * connection count under the mutex, and the destructor joins the thread before it touches the
 * sockets.
 */
#include "support/silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

struct SilentPeer::Impl {
  std::string error;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex m;
  std::vector<int> fds;  // accepted, open until the peer stops
  // Only grows, while `fds` shrinks as callers hang up.
  std::size_t accepted = 0;
  std::thread loop;

  // Accepts and drains until stopped; polls so that a stop is seen within 100 ms.
  void run() {
    char sink[4096];
    while (!stopping) {
      // Rebuilt each round with the listener at index 0. A connection accepted in this round is
      // not in the list until the next one.
      std::vector<pollfd> watched{{listen_fd, POLLIN, 0}};
      {
        std::lock_guard lock(m);
        for (int fd : fds) watched.push_back({fd, POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd >= 0) {
          std::lock_guard lock(m);
          fds.push_back(fd);
          ++accepted;
        }
      }
      for (std::size_t i = 1; i < watched.size(); ++i)
        if (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          // What arrives is dropped; a caller that hung up is closed.
          if (::recv(watched[i].fd, sink, sizeof sink, MSG_DONTWAIT) == 0) {
            std::lock_guard lock(m);
            // recv gives 0 when the caller has closed its side; the descriptor leaves the list
            // before it is closed, so it is neither polled again nor closed twice.
            std::erase(fds, watched[i].fd);
            ::close(watched[i].fd);
          }
        }
    }
  }
};

SilentPeer::SilentPeer() : impl_(std::make_shared<Impl>()) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The chain stops at the first failing call, so errno still belongs to it. Port 0 in `addr` asks
  // for a free port, which getsockname fills in.
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 128) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    impl_->error = std::strerror(errno);
    // No thread is started and the port stays 0, so callers must look at error() first.
    return;
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->loop = std::thread([impl = impl_] { impl->run(); });
}

SilentPeer::~SilentPeer() {
  impl_->stopping = true;
  // Not joinable when the constructor failed. After the join nothing else uses `fds`, so it is
  // read without the lock.
  if (impl_->loop.joinable()) impl_->loop.join();
  for (int fd : impl_->fds) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

const std::string& SilentPeer::error() const { return impl_->error; }
int SilentPeer::port() const { return impl_->port; }
std::string SilentPeer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::size_t SilentPeer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->accepted;
}

}  // namespace test_support
