// One webhook POST prepared on a libcurl easy handle: http and https only, no redirects, TLS
// verified against the system store plus SSL_CERT_FILE, on a fresh connection closed after it
// (so the request is sent at most once), a 2xx ending the transfer at its first body bytes and a
// refusal's body kept up to the client's cap. It ends when the client's timeout passes while
// connecting or with no byte moving before the body's end (the body taken by the receiver's
// side) or after the answer's head (its body coming), and in all after the timeout plus the
// body's size at the client's minimum rate, which alone bounds the wait from the body's end to
// the answer's head.
// Run it with curl_easy_perform or on a multi handle; one thread at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "webhooks/dispatcher.h"

namespace webhooks {

class Post {
 public:
  // The request, signed with `secret` when it is set and not empty; the body is kept alive by it.
  static kv::Result<std::unique_ptr<Post>> make(const WebhookDispatcher& client, const std::string& url,
                                                std::shared_ptr<const std::string> body,
                                                const std::optional<std::string>& secret);
  ~Post();
  Post(const Post&) = delete;
  Post& operator=(const Post&) = delete;

  CURL* handle() const { return handle_; }
  // The outcome once the transfer ended with `rc`: the error is the failure text ("Request
  // failed: ...", "HTTP 500 Internal Server Error: body").
  kv::Result<void> outcome(CURLcode rc) const;

 private:
  Post() = default;
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t heard(char* data, std::size_t size, std::size_t n, void* self);
  static int progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  static int opened(void* self, curl_socket_t sock, curlsocktype);
  static int closed(void* self, curl_socket_t sock);

  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::shared_ptr<const std::string> body_;
  std::string url_, extra_ca_, answer_;
  std::size_t cap_ = 0;
  bool stopped_ = false;  // the transfer was ended here on purpose
  bool stalled_ = false;  // ended here: nothing moved for `stall_`
  bool heard_ = false;    // the answer's head has begun
  std::chrono::milliseconds stall_{0};
  curl_off_t moved_ = -1;  // bytes sent and received at the last move (-1: none seen yet)
  long long unacked_ = 0;  // bytes in the sockets' send queues not acknowledged then
  std::vector<curl_socket_t> sockets_;  // the transfer's sockets open now
  std::chrono::steady_clock::time_point moved_at_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace webhooks
