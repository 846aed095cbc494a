// The HTTP client settings shared by every webhook delivery: each delivery opens its own
// libcurl handle with these limits (http and https only, no redirects, TLS verified against the
// system store plus SSL_CERT_FILE). Immutable after start-up; safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>

namespace webhooks {

struct WebhookDispatcher {
  std::chrono::milliseconds timeout{10'000};  // the whole exchange, connection included
  std::size_t max_error_body = 64 * 1024;      // bytes of a refusal's body kept for its error text
};

}  // namespace webhooks
