// A loopback HTTP listener for store-client tests whose answers a test writes: each request
// goes to a handler that returns the whole raw reply, or none to leave the request unanswered
// (held open until the listener stops). Records every request head. Thread-safe.
#pragma once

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
};

class ScriptedStore {
 public:
  using Handler = std::function<std::optional<std::string>(const ScriptedRequest&)>;

  explicit ScriptedStore(Handler handler);
  ~ScriptedStore();
  ScriptedStore(const ScriptedStore&) = delete;
  ScriptedStore& operator=(const ScriptedStore&) = delete;

  int port() const;
  // "http://s3.localhost:{port}".
  std::string endpoint() const;
  std::vector<ScriptedRequest> requests() const;

  // A complete reply with this status, body and extra header lines ("Name: value\r\n" each).
  static std::string reply(int status, const std::string& body, const std::string& headers = "");

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace test_support
