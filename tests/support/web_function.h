// A stand-in for the enrichment or the address-validation web function on 127.0.0.1
// (ephemeral port) for tests and benchmarks. Answers are scripted by arrival index (status,
// body, delay), with a default for the rest; it records each request's arrival time (steady
// clock), raw body and headers, and how many requests were open at once. Like the real
// functions, a successful answer writes the found contact data or the validated address into
// the person row of the catalogue named at construction. Thread-safe. The browser tests run its
// Node twin as a process of its own (tests/support/web_function/server.mjs).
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

class WebFunction {
 public:
  enum class Kind { Enrichment, Validation };

  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::string content_type = "application/json";
  };

  struct Arrival {
    std::chrono::steady_clock::time_point at;
    std::string body;  // exactly as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t open = 0;  // requests open at this arrival, this one included

    // The first header with this name (compared without letter case).
    std::optional<std::string> header(std::string_view name) const;
  };

  // Default answers: enrichment {"body":{"status":"success", contact data}}, validation
  // {"status":"deliverable", validated address}. `catalogue_owner_url` empty: no writes.
  WebFunction(Kind kind, std::string catalogue_owner_url = {});
  ~WebFunction();
  WebFunction(const WebFunction&) = delete;
  WebFunction& operator=(const WebFunction&) = delete;

  const std::string& error() const;  // empty when listening
  std::string url() const;           // "http://127.0.0.1:{port}/fn"

  // The answers by arrival index, counted from the first request since construction.
  void script(std::vector<Reply> replies);
  void set_default(Reply reply);
  static Reply success_reply(Kind kind);

  std::vector<Arrival> arrivals() const;
  std::size_t count() const;
  std::size_t max_open() const;
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
