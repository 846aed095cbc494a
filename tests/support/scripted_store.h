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

// What a HeadCut sends before it closes the connection, and how much of the body it reads
// between. A client that keeps sending for `read_after` bytes past what the kernels on both
// sides hold has come back to its socket since the bytes arrived.
struct ScriptedCut {
  ScriptedCut(std::string bytes, std::uint64_t read_after = 0) : bytes(std::move(bytes)), read_after(read_after) {}
  std::string bytes;
  std::uint64_t read_after = 0;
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
  // Asked as each request's head has arrived, before its body is read. The cut's bytes (maybe
  // none) are sent and the store's side shut (a FIN); its `read_after` bytes of the body are
  // still read, and the connection is then closed with the rest unread (a reset for the bytes
  // still coming), as a store that closed a kept-alive connection the client had begun sending
  // on. nullopt reads the body and asks the handler.
  using HeadCut = std::function<std::optional<ScriptedCut>(const ScriptedRequest&)>;
  // A store with a HeadCut gives each connection a receive buffer of this size (the kernel
  // counts twice it), so that a test knows how much of a request it can hold unread.
  static constexpr int kCutWindow = 256 * 1024;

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
