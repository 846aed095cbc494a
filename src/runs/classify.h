// The classification of one web-function request that enrichment and validation share: a
// readable 2xx answer, or the failure with its text, its status and whether it may pass later.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/web_function.h"

namespace runs {

struct Failure {
  std::string message;
  std::uint16_t status_code = 0;  // 0 when no answer arrived
  bool retryable = false;         // may pass later: the lead is neither marked nor charged
};

// Send failures are retryable (the service was never reached), so are 429, read errors, 5xx,
// 1xx and 3xx, of 4xx only 401, 403 and 408; any other 4xx is final.
kv::Result<web_function::Answer, Failure> classify(kv::Result<web_function::Answer, web_function::SendError> sent);

// A 2xx reply that does not read: final, with the status it came with.
Failure parse_failure(std::string_view error, long status);

// "Server error: {body}" for a 5xx; for a 1xx or 3xx "Server error: unexpected {status}: {body}".
std::string server_error(const web_function::Answer& answer);

// The status clamped into 0..65535.
std::uint16_t status_of(long status);

}  // namespace runs
