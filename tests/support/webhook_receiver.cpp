/*
 * Runs an httplib server on its own thread as a scriptable webhook endpoint for tests. POST bodies
 * are streamed through handle_streamed, which can pace or stall the reading, while PUT, GET and
 * DELETE reach handle with the body already read; both paths meet in answer_after, which records
 * the request, waits out a hold and a delay, and then picks the answer. The test's thread and the
 * server's handlers share the rules and the recorded requests under one mutex, and one condition
 * variable wakes waiting handlers as well as a test in wait_for.
 */
#include "support/webhook_receiver.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace test_support {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower on a negative char, as bytes above 127 can be, is
           // undefined.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The port of a socket's own or peer address; -1 when it has none or is not IPv4.
int port_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
}

// Closes the server's end of the connection from `client_port` to `server_port` without an
// answer: its descriptor is replaced by one on /dev/null, so the server's write of the answer
// fails there (no SIGPIPE) and its next read ends the connection.
void drop_connection(int server_port, int client_port) {
  // With the error code, a directory that cannot be opened gives an empty range instead of an
  // exception, and nothing is dropped.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Both ports must match, as the test process may hold the client's end too. With server port
    // 40000 and client port 51000, the server's end is 40000 to 51000 and the client's end the
    // reverse; the listening socket has no peer and gives -1.
    if (port_of(fd, false) != server_port || port_of(fd, true) != client_port) continue;
    // Opened first, so that a failure leaves the connection untouched. Replacing the descriptor
    // instead of closing it keeps its number taken, so the server's own later close cannot hit a
    // file opened meanwhile by another thread.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::dup2(null, fd);
    ::close(null);
    return;
  }
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

// The members from `mode` down are guarded by `m`. `port` is set before the server thread starts
// and `error` is written by the constructor alone, so both are read without the lock.
struct WebhookReceiver::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::string error;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  Mode mode = Mode::Ok;
  std::map<std::string, Mode, std::less<>> modes_for;
  std::vector<std::pair<std::string, Mode>> body_modes;
  std::optional<std::pair<int, std::string>> answer;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_for;
  std::vector<ReceivedRequest> received;
  std::size_t read_rate = 0, stall_after = 0;
  bool stopping = false;
  bool held = false;

  // The caller must hold `m`. The request is copied because httplib's own object ends with the
  // handler.
  void record(const httplib::Request& req, std::string body) {
    ReceivedRequest r{req.method, req.path, {}, std::move(body), std::chrono::steady_clock::now()};
    for (const auto& [key, value] : req.headers) r.headers.emplace_back(key, value);
    received.push_back(std::move(r));
    cv.notify_all();
  }

  // Reads the body at the set rate up to the set stall; a body not read whole (the client gone,
  // or stalled here) is recorded only at the stall, and gets no answer.
  void handle_streamed(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    // Copied once, so a body keeps the rate and stall it began with even if the test changes them
    // meanwhile.
    std::size_t rate = 0, stall = 0;
    {
      std::lock_guard lock(m);
      rate = read_rate;
      stall = stall_after;
    }
    std::string body;
    bool stalled = false;
    const auto start = std::chrono::steady_clock::now();
    const bool whole = reader([&](const char* data, std::size_t n) {
      body.append(data, n);
      std::unique_lock paced(m);
      if (rate > 0) {
        // The due time follows from the total read so far, so delays do not add up: at 1000 bytes
        // per second, 500 bytes are due 500,000 microseconds after the start. Waiting releases the
        // lock for other handlers.
        const auto due = start + std::chrono::microseconds(body.size() * 1'000'000 / rate);
        cv.wait_until(paced, due, [this] { return stopping; });
      }
      // Pieces are not split, so more than the limit may be recorded: a stall of 1000 met by a
      // first piece of 4096 bytes keeps 4096.
      if (stall > 0 && body.size() >= stall) {
        stalled = true;
        record(req, body);
        cv.wait_for(paced, kHeldAtMost, [this] { return stopping; });
        return false;
      }
      return !stopping;
    });
    if (!whole || stalled) return;
    std::unique_lock lock(m);
    answer_after(req, body, res, lock);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(m);
    answer_after(req, req.body, res, lock);
  }

  // Records the request and answers it by the rules set.
  void answer_after(const httplib::Request& req, const std::string& body, httplib::Response& res,
                    std::unique_lock<std::mutex>& lock) {
    // Recorded before any wait, so a test can see a request that is still held or delayed.
    record(req, body);
    cv.wait_for(lock, kHeldAtMost, [this] { return stopping || !held; });
    // Read after the hold, so a delay set while the request was held still counts. A matching rule
    // replaces the general delay even with zero.
    auto wait = delay;
    for (const auto& [part, d] : delays_for) {
      if (body.find(part) != std::string::npos) {
        wait = d;
        break;
      }
    }
    if (wait > std::chrono::milliseconds(0)) cv.wait_for(lock, wait, [this] { return stopping; });
    // Looked up after the waits above, which release the lock: a rule added meanwhile applies, and
    // no iterator into body_modes is kept across a change of it.
    const auto path_mode = modes_for.find(req.path);
    const auto body_mode = std::find_if(body_modes.begin(), body_modes.end(),
                                        [&](const auto& rule) { return body.find(rule.first) != std::string::npos; });
    // A body rule outranks a path rule, which outranks the fixed answer, which outranks the
    // general mode. With an answer of 418 and /a set to Error, /a gets 500 and /b gets 418.
    if (answer && path_mode == modes_for.end() && body_mode == body_modes.end()) {
      res.status = answer->first;
      res.set_content(answer->second, "text/plain");
      return;
    }
    switch (body_mode != body_modes.end() ? body_mode->second : path_mode == modes_for.end() ? mode : path_mode->second) {
      case Mode::Ok:
        res.status = 200;
        res.set_content("ok", "text/plain");
        return;
      case Mode::NoContent:
        res.status = 204;
        return;
      case Mode::Error:
        res.status = 500;
        res.set_content(std::string(kErrorBody), "text/plain");
        return;
      case Mode::Hang:
        cv.wait_for(lock, kHoldFor, [this] { return stopping; });
        res.status = 200;
        return;
      case Mode::Drop:
        drop_connection(port, req.remote_port);
        // Reaches the client if no descriptor could be replaced.
        res.status = 500;
        return;
    }
  }
};

WebhookReceiver::WebhookReceiver(Mode mode, Connections connections) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.mode = mode;
  s.server.set_keep_alive_max_count(connections == Connections::Kept ? 1000 : 1);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server.Post(".*", [&s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    s.handle_streamed(req, res, reader);
  });
  s.server.Put(".*", handler);
  s.server.Get(".*", handler);
  s.server.Delete(".*", handler);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) {
    s.error = "cannot bind a loopback port";
    return;
  }
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // Waits up to 500 times 2 ms, about a second, for the server to run, so that callers can send
  // requests as soon as the constructor returns.
  for (int i = 0; i < 500 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!s.server.is_running()) s.error = "the receiver did not start";
}

// The flag is set under the lock so that a handler about to wait cannot miss it. The join comes
// last, while the state the handlers refer to still exists; without the flag a held request could
// delay it by minutes.
WebhookReceiver::~WebhookReceiver() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& WebhookReceiver::error() const { return impl_->error; }
int WebhookReceiver::port() const { return impl_->port; }

std::string WebhookReceiver::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void WebhookReceiver::set_mode(Mode mode) {
  std::lock_guard lock(impl_->m);
  impl_->mode = mode;
  // Cleared because a fixed answer would outrank the new mode; path and body rules stay.
  impl_->answer.reset();
}

void WebhookReceiver::set_mode_for_body(std::string part, Mode mode) {
  std::lock_guard lock(impl_->m);
  // Appended, so an earlier rule that matches the same body still wins. An empty part matches any
  // body.
  impl_->body_modes.emplace_back(std::move(part), mode);
}

void WebhookReceiver::set_mode_for(std::string path, Mode mode) {
  std::lock_guard lock(impl_->m);
  impl_->modes_for.insert_or_assign(std::move(path), mode);
}

void WebhookReceiver::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->m);
  impl_->delay = delay;
}

void WebhookReceiver::set_delay_for(std::string part, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->m);
  impl_->delays_for.emplace_back(std::move(part), delay);
}

void WebhookReceiver::set_read_rate(std::size_t bytes_per_second) {
  std::lock_guard lock(impl_->m);
  impl_->read_rate = bytes_per_second;
}

void WebhookReceiver::set_stall_after(std::size_t bytes) {
  std::lock_guard lock(impl_->m);
  impl_->stall_after = bytes;
}

void WebhookReceiver::set_answer(int status, std::string body) {
  std::lock_guard lock(impl_->m);
  impl_->answer = std::make_pair(status, std::move(body));
}

void WebhookReceiver::hold() {
  std::lock_guard lock(impl_->m);
  impl_->held = true;
}

void WebhookReceiver::release() {
  {
    std::lock_guard lock(impl_->m);
    impl_->held = false;
  }
  // Released requests go on to their delay and answer.
  impl_->cv.notify_all();
}

std::vector<ReceivedRequest> WebhookReceiver::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->received;
}

std::size_t WebhookReceiver::count() const {
  std::lock_guard lock(impl_->m);
  return impl_->received.size();
}

bool WebhookReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  // Counts from construction, not from this call: with 3 already received, waiting for 3 returns
  // at once, and waiting for one more needs 4.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
}

}  // namespace test_support
