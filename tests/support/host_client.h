// A loopback peer of the host for tests: command calls over HTTP and an event-stream reader
// that collects every event it receives on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Client;
}

namespace test_support {

struct HttpReply {
  int status = 0;  // 0 when the request failed
  std::string body;
};

struct ReceivedEvent {
  std::string name;
  std::string data;
};

class HostClient {
 public:
  HostClient(int port, std::string token) : port_(port), token_(std::move(token)) {}

  // POST /ipc/{command} with the token as bearer header.
  HttpReply call(const std::string& command, const std::string& body = "{}") const;
  // Any request, with the given extra headers and no token unless a header carries it.
  HttpReply raw(const std::string& method, const std::string& path, const std::string& body,
                const std::multimap<std::string, std::string>& headers) const;

  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  int port_;
  std::string token_;
};

// Reads GET /events until destroyed.
class EventReader {
 public:
  EventReader(int port, std::string token);
  ~EventReader();

  // True once the stream answered (the host has subscribed this reader).
  bool wait_connected(std::chrono::milliseconds timeout);
  // The first event with this name received so far or within `timeout`.
  std::optional<ReceivedEvent> wait_for(const std::string& name, std::chrono::milliseconds timeout);
  std::vector<ReceivedEvent> events() const;

 private:
  void feed(const char* data, std::size_t size);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<ReceivedEvent> events_;
  std::string buffer_;
  bool connected_ = false;
  bool stop_ = false;
  std::atomic<bool> finished_{false};
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
};

}  // namespace test_support
