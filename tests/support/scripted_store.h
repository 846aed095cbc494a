// A loopback HTTP listener for store-client tests whose answers a test writes: each request
// goes to a handler that returns the raw reply, none to leave the request unanswered (held
// open until the listener stops), or a hang-up; a second handler may cut a request as its head
// arrives. Records every request head and how much of each reply went out. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ScriptedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;    // request line and headers as sent
  std::string body;
  int connection = 0;  // the connection it came on, numbered from 1 as accepted
  bool cut = false;    // closed as its head arrived, its body unread
};

// A raw reply, and after it `filler` bytes of body made while sending (chunked when asked),
// so a test can send far more than it holds.
struct ScriptedReply {
  ScriptedReply(std::string raw) : raw(std::move(raw)) {}
  ScriptedReply(std::string head, std::uint64_t filler, bool chunked)
      : raw(std::move(head)), filler(filler), chunked(chunked) {}
  // No answer: the connection is closed once the request has arrived whole, as a store whose
  // idle time-out meets a request on a kept-alive connection does.
  static ScriptedReply hang_up() {
    ScriptedReply r{std::string()};
    r.hangs_up = true;
    return r;
  }
  std::string raw;
  std::uint64_t filler = 0;
  bool chunked = false;
  bool hangs_up = false;
};

// One reply as it went out: its bytes sent, and whether all of them went before the peer
// closed the connection.
struct SentReply {
  std::uint64_t bytes = 0;
  bool whole = false;
};

class ScriptedStore {
 public:
  using Handler = std::function<std::optional<ScriptedReply>(const ScriptedRequest&)>;
  // Asked as each request's head has arrived, before its body is read. Bytes (maybe none) are
  // sent, and the connection is then closed with the body unread: a FIN, then a reset for the
  // bytes still coming, as a store that closed a kept-alive connection the client had begun
  // sending on. nullopt reads the body and asks the handler.
  using HeadCut = std::function<std::optional<std::string>(const ScriptedRequest&)>;

  explicit ScriptedStore(Handler handler, HeadCut cut = {});
  ~ScriptedStore();
  ScriptedStore(const ScriptedStore&) = delete;
  ScriptedStore& operator=(const ScriptedStore&) = delete;

  int port() const;
  // "http://s3.localhost:{port}".
  std::string endpoint() const;
  std::vector<ScriptedRequest> requests() const;
  // The replies finished so far (sent whole, or broken off by the peer).
  std::vector<SentReply> replies() const;

  // A complete reply with this status, body and extra header lines ("Name: value\r\n" each).
  static std::string reply(int status, const std::string& body, const std::string& headers = "");

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace test_support
