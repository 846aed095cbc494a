// The HTTP side of the two web functions: the endpoint check, one client that POSTs JSON with
// libcurl (TLS verified, connections kept for reuse between its calls), the reply decoded as
// text, and the texts shown for a status or a failed send. A client may be used from several
// threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/url_text.h"

namespace web_function {

// The endpoint of `setting` when it is an https URL, or http to a loopback host; otherwise
// "{setting} must be an https URL" (or "... is not a valid URL"), naming no part of the value.
kv::Result<void> check_endpoint(std::string_view url, std::string_view setting);

using net::redact_url;

// Where a web function is called and the key its requests carry.
struct Endpoint {
  std::string url;
  std::string api_key;
};

// "503 Service Unavailable"; "<unknown status code>" in place of a phrase the code has none.
std::string status_text(long status);

struct ClientOptions {
  std::optional<std::chrono::milliseconds> timeout;  // the whole request; none: no limit
  std::size_t max_idle_connections = 5;
};

// The answer once its headers and body arrived. `read_error` is set when the body broke off,
// or when a 2xx body passed net::kMaxReplyBytes; a longer refusal keeps its first bytes, `cut`.
struct Answer {
  long status = 0;
  std::string body;  // decoded to UTF-8 by the Content-Type charset; bad bytes replaced
  std::optional<std::string> read_error;
  bool cut = false;

  // The body as error texts show it: at most net::kMaxErrorTextBytes, marked when cut.
  std::string excerpt() const;
};

// No answer arrived: DNS, connection, TLS, time-out.
struct SendError {
  std::string message;  // the client's text, with the endpoint redacted
  bool timed_out_or_unreachable = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST `body` with "Content-Type: application/json" and no other header of our own.
  kv::Result<Answer, SendError> post_json(const std::string& url, const std::string& body) const;

 private:
  struct Shared;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace web_function
