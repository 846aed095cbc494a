// The HTTP client settings shared by every webhook delivery: each delivery opens its own
// libcurl handle with these limits (http and https only, no redirects, TLS verified against the
// system store plus SSL_CERT_FILE). Immutable after start-up; safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>

namespace webhooks {

struct WebhookDispatcher {
  // The longest wait: for the connection, or with no byte moving (the body taken, the answer's
  // body coming); the wait from the body's end to the answer's head has only the bound in all.
  std::chrono::milliseconds timeout{10'000};
  // Bytes a second: the whole exchange ends by `timeout` plus the body's size at this rate (the
  // loopback host's own floor for a body it reads).
  std::size_t min_rate = 64 * 1024;
  std::size_t max_error_body = 64 * 1024;  // bytes of a refusal's body kept for its error text
};

}  // namespace webhooks
