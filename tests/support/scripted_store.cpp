/*
 * Serves HTTP over plain sockets: one thread accepts loopback connections and starts a thread for
 * each, which reads requests in turn, records them and sends what the test's callbacks return. A
 * request passes through `cut` at its head, then through `handler` once its body is in, and the
 * outcome of the send goes into `sent`. The connection threads share the lists of requests,
 * replies and descriptors under one mutex, which is not held while a callback runs or while bytes
 * move. Stopping has a fixed order: no more accepts, wake the blocked threads, join them, then
 * close the descriptors.
 */
#include "support/scripted_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <mutex>
#include <thread>

namespace test_support {

struct ScriptedStore::Impl {
  Handler handler;
  HeadCut cut;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex m;
  std::condition_variable stopped;
  std::vector<ScriptedRequest> seen;
  std::vector<SentReply> sent;
  std::vector<std::thread> workers;
  // Indexed by connection number minus 1 and never shortened, so the numbers stay valid. An entry
  // of -1 is a descriptor its own thread has closed.
  std::vector<int> fds;
  std::thread acceptor;

  // Runs on the connection's own thread until the peer closes, a callback ends the connection or
  // the store stops. `buf` outlives one request, because a recv may bring the start of the next
  // one along with the current.
  void serve(int fd, int connection) {
    std::string buf;
    char chunk[8192];
    while (!stopping) {
      // One request: head, then the body of Content-Length.
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      ScriptedRequest r;
      // Keeps the CRLF of the last header, so every header line ends in one, and leaves out the
      // blank line.
      r.head = buf.substr(0, end + 2);
      std::size_t length = 0;
      std::string lower = r.head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The search starts at the CRLF before the name, so a name that merely ends in
      // "content-length" does not match. 17 is the length of that CRLF (2) plus "content-length:"
      // (15); stoul skips the space after it and stops at the next CR. Without the header the
      // length stays 0.
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
      // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 8 - 3 - 1 = 4
      // characters from 4: "/a?b".
      const auto sp1 = r.head.find(' ');
      const auto sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      r.connection = connection;
      if (auto how = cut ? cut(r) : std::nullopt) {
        r.cut = true;
        {
          // Recorded before anything is sent, so a client that reacts to the cut finds its request
          // in requests() already.
          std::lock_guard lock(m);
          seen.push_back(r);
        }
        std::uint64_t ignored = 0;
        send_all(fd, how->bytes, ignored);
        ::shutdown(fd, SHUT_WR);
        // What came behind the head counts as read already.
        for (std::uint64_t read = buf.size() - (end + 4); read < how->read_after;) {
          // Never asks for more than is left to read. With 700 body bytes already in `buf` and a
          // `read_after` of 1000, at most 300 more are taken.
          ssize_t n = ::recv(fd, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, how->read_after - read)), 0);
          if (n <= 0) break;
          read += static_cast<std::uint64_t>(n);
        }
        // Closed with no linger: a reset follows the FIN.
        linger off{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        {
          std::lock_guard lock(m);
          // Cleared before the close: once closed, the number can be given to another socket,
          // which the destructor would then shut down or close by mistake.
          fds[static_cast<std::size_t>(connection - 1)] = -1;
        }
        ::close(fd);
        return;
      }
      while (buf.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      r.body = buf.substr(end + 4, length);
      // Drops only this request; bytes behind its body stay as the start of the next one.
      buf.erase(0, end + 4 + length);
      {
        std::lock_guard lock(m);
        seen.push_back(r);
      }
      // Called without the lock, so handlers of several connections can run at the same time, and
      // a handler may itself call requests(), which already lists this request.
      auto out = handler(r);
      if (!out) {
        // Waits without sending or closing; the destructor sets `stopping` and notifies.
        std::unique_lock lock(m);
        stopped.wait(lock, [&] { return stopping.load(); });
        return;
      }
      if (out->hangs_up) {
        // The descriptor stays open until the listener stops, so its number is not reused.
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (r.method == "HEAD") {
        // No body follows a HEAD answer.
        if (auto at = out->raw.find("\r\n\r\n"); at != std::string::npos) out->raw.resize(at + 4);
        out->filler = 0;
      }
      SentReply done;
      // `done.bytes` counts what went out even when the send breaks off, so a partial reply is
      // recorded too.
      const bool whole = send_reply(fd, *out, done.bytes);
      done.whole = whole;
      {
        std::lock_guard lock(m);
        sent.push_back(done);
      }
      if (!whole) return;
    }
  }

  // Loops because send may take only part of the data. `sent` is added to, not reset, so one
  // counter can run over several calls. MSG_NOSIGNAL turns a closed peer into an error return
  // instead of a SIGPIPE that would end the test process.
  static bool send_all(int fd, std::string_view data, std::uint64_t& sent) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::uint64_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends the filler in pieces of at most 64 KiB from one buffer. A chunked filler of 150000 bytes
  // goes as chunks of 65536, 65536 and 18928, headed "10000", "10000" and "49f0" in hex; the chunk
  // framing counts in `sent` as well.
  static bool send_reply(int fd, const ScriptedReply& reply, std::uint64_t& sent) {
    if (!send_all(fd, reply.raw, sent)) return false;
    const std::string piece(64 * 1024, 'x');
    for (std::uint64_t left = reply.filler; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (reply.chunked) {
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        if (!send_all(fd, head, sent) || !send_all(fd, std::string_view(piece).substr(0, n), sent) ||
            !send_all(fd, "\r\n", sent))
          return false;
      } else if (!send_all(fd, std::string_view(piece).substr(0, n), sent)) {
        return false;
      }
      left -= n;
    }
    // The closing zero chunk follows only a chunked filler; with no filler, `raw` is the whole
    // reply.
    return !reply.chunked || reply.filler == 0 || send_all(fd, "0\r\n\r\n", sent);
  }
};

ScriptedStore::ScriptedStore(Handler handler, HeadCut cut) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->cut = std::move(cut);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Accepted connections take the listener's buffer size.
  if (impl_->cut) ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_RCVBUF, &kCutWindow, sizeof kCutWindow);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->listen_fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      // The 50 ms limit lets the loop see `stopping` when no one connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(impl->listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(impl->m);
      impl->fds.push_back(fd);
      // Taken after the push, so the first connection is 1 and its descriptor is at index 0.
      const int connection = static_cast<int>(impl->fds.size());
      impl->workers.emplace_back([impl, fd, connection] { impl->serve(fd, connection); });
    }
  });
}

ScriptedStore::~ScriptedStore() {
  // Set first and the acceptor joined next, so no descriptor or worker is added after this point.
  impl_->stopping = true;
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    // Shutting the sockets down wakes threads blocked in recv or send. The workers are moved out
    // so that the joins run without the lock, which a finishing worker may need. Taking the lock
    // after `stopping` is set also means a handler-less request is either waiting already or sees
    // the flag, so the notify is not missed.
    std::lock_guard lock(impl_->m);
    for (int fd : impl_->fds)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  impl_->stopped.notify_all();
  for (auto& t : workers) t.join();
  // Closed only after the joins, so no worker can use a number that has been given out again.
  for (int fd : impl_->fds)
    if (fd >= 0) ::close(fd);
  ::close(impl_->listen_fd);
}

int ScriptedStore::port() const { return impl_->port; }
std::string ScriptedStore::endpoint() const { return "http://s3.localhost:" + std::to_string(impl_->port); }

std::vector<ScriptedRequest> ScriptedStore::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->seen;
}

std::vector<SentReply> ScriptedStore::replies() const {
  std::lock_guard lock(impl_->m);
  return impl_->sent;
}

// For 200 and "ok" this gives "HTTP/1.1 200 X", "Content-Length: 2", a blank line and "ok". Each
// extra header must bring its own CRLF, or it runs into the blank line.
std::string ScriptedStore::reply(int status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

}  // namespace test_support
