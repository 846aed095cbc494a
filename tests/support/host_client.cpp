/*
 * Sends single HTTP requests over a new client per call, and keeps an event stream open on a
 * background thread. Streamed bytes go to feed, which buffers them under the mutex, moves complete
 * named frames to the event list and wakes the waiters. The waits check state under the same
 * mutex, so what arrived before the call counts too.
 */
#include "support/host_client.h"

#include <httplib.h>

namespace test_support {

HttpReply HostClient::call(const std::string& command, const std::string& body) const {
  return raw("POST", "/ipc/" + command, body, {{"Authorization", "Bearer " + token_}});
}

HttpReply HostClient::raw(const std::string& method, const std::string& path, const std::string& body,
                          const std::multimap<std::string, std::string>& headers) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(60);
  httplib::Headers h(headers.begin(), headers.end());
  // Any method other than "POST" goes out as a GET, and its body is not sent.
  httplib::Result r = method == "POST" ? cli.Post(path, h, body, "application/json") : cli.Get(path, h);
  if (!r) return {0, httplib::to_string(r.error())};
  return {r->status, r->body};
}

EventReader::EventReader(int port, std::string token) : client_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  client_->set_read_timeout(60);
  thread_ = std::thread([this, token = std::move(token)] {
    // Asks again whenever the stream ends, for example after the 60-second read timeout; the
    // events collected so far stay.
    while (true) {
      {
        std::lock_guard lock(m_);
        if (stop_) break;
      }
      client_->Get("/events", {{"Authorization", "Bearer " + token}}, [this](const char* data, std::size_t n) {
        feed(data, n);
        std::lock_guard lock(m_);
        // Returning false makes httplib give up the request, which ends the stream once stop_ is
        // set.
        return !stop_;
      });
    }
    finished_ = true;
  });
}

EventReader::~EventReader() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  // stop() only ends a request under way, so repeat it until the reader notices.
  while (!finished_) {
    client_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

void EventReader::feed(const char* data, std::size_t size) {
  std::lock_guard lock(m_);
  connected_ = true;
  buffer_.append(data, size);
  // A chunk may end inside a frame: "event: a\ndata: 1\n\nevent: b" yields one event and leaves
  // "event: b" in the buffer for the next call.
  for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
    std::string frame = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    ReceivedEvent ev;
    std::size_t pos = 0;
    while (pos <= frame.size()) {
      auto nl = frame.find('\n', pos);
      std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.rfind("event: ", 0) == 0) ev.name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) ev.data = line.substr(6);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    // Frames without an event name, such as keep-alive comments, are dropped.
    if (!ev.name.empty()) events_.push_back(std::move(ev));
  }
  cv_.notify_all();
}

bool EventReader::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return connected_; });
}

std::optional<ReceivedEvent> EventReader::wait_for(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  std::optional<ReceivedEvent> found;
  // The condition is tested before the first wait; on a timeout `found` stays empty.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<ReceivedEvent> EventReader::events() const {
  std::lock_guard lock(m_);
  return events_;
}

}  // namespace test_support
