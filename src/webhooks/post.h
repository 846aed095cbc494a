// One webhook POST prepared on a libcurl easy handle: http and https only, no redirects, TLS
// verified against the system store plus SSL_CERT_FILE, the whole exchange within the client's
// timeout on a fresh connection closed after it (so the request is sent at most once), a 2xx
// ending the transfer at its first body bytes and a refusal's body kept up to the client's cap.
// Run it with curl_easy_perform or on a multi handle; one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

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

  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::shared_ptr<const std::string> body_;
  std::string url_, extra_ca_, answer_;
  std::size_t cap_ = 0;
  bool stopped_ = false;  // the transfer was ended here on purpose
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace webhooks
