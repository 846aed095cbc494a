// The HTTP client settings shared by every webhook delivery. Immutable after start-up.
#pragma once

#include <chrono>

namespace webhooks {

struct WebhookDispatcher {
  std::chrono::milliseconds timeout{10'000};
};

}  // namespace webhooks
