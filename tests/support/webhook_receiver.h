// A real HTTP receiver of webhook deliveries on 127.0.0.1 (ephemeral port) for tests: records
// the method, path, headers and exact body bytes of every request and answers by its mode.
// All accessors are thread-safe; the destructor releases held requests and stops the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // exactly as received (up to the stall, see set_stall_after)
  std::chrono::steady_clock::time_point at;  // when its body was read (up to the stall)

  // The first header with this name (compared without letter case).
  std::optional<std::string> header(std::string_view name) const;
};

class WebhookReceiver {
 public:
  enum class Mode {
    Ok,         // 200 "ok"
    NoContent,  // 204, no body
    Error,      // 500 with kErrorBody
    Hang,       // no answer until kHoldFor has passed or the receiver stops
    Drop,       // the whole request read, then the connection closed with no answer
  };
  enum class Connections {
    OnePerRequest,  // each answer says "Connection: close" and closes it
    Kept,           // an answered connection stays open for the client's next request
  };
  static constexpr std::string_view kErrorBody = "receiver broke";
  static constexpr std::chrono::seconds kHoldFor{12};

  explicit WebhookReceiver(Mode mode = Mode::Ok, Connections connections = Connections::OnePerRequest);
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  // Empty when the server is listening; otherwise why it is not.
  const std::string& error() const;
  int port() const;
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "/hook") const;

  void set_mode(Mode mode);
  // From now on the requests to exactly `path` are answered by `mode`, whatever else is set.
  void set_mode_for(std::string path, Mode mode);
  // From now on a request whose body contains `part` is answered by `mode` (the first such rule
  // that matches), whatever else is set.
  void set_mode_for_body(std::string part, Mode mode);
  // Every answer from now on is sent `delay` after its request arrived.
  void set_delay(std::chrono::milliseconds delay);
  // From now on a request whose body contains `part` is answered `delay` after it arrived
  // instead (the first such rule that matches).
  void set_delay_for(std::string part, std::chrono::milliseconds delay);
  // From now on each POST's body is read at about `bytes_per_second` (0: as fast as it comes).
  void set_read_rate(std::size_t bytes_per_second);
  // From now on each POST's body is read up to at least `bytes` (0: no stall) and no further:
  // the request is recorded with the bytes read and its connection is left unread and
  // unanswered until the receiver stops.
  void set_stall_after(std::size_t bytes);
  // Any other answer: this status and body (text/plain) from now on.
  void set_answer(int status, std::string body);
  // While held, every request (those waiting now included) is recorded and then waits for
  // release(), at most kHeldAtMost after its arrival, before its delay and answer.
  static constexpr std::chrono::seconds kHeldAtMost{300};
  void hold();
  void release();

  std::vector<ReceivedRequest> requests() const;
  std::size_t count() const;
  // True once at least `n` requests have arrived, false when `timeout` passes first.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
