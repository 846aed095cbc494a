/*
 * Sorts the outcome of a web-function request into a usable answer or a Failure that says whether
 * trying again makes sense. classify does the sorting, with server_error and status_of supplying
 * text and status; parse_failure is for callers that find a 2xx body unreadable afterwards.
 */
#include "runs/classify.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/reply_body.h"

namespace runs {

// Clamped before narrowing, as a bare cast would wrap 65536 to 0, the value that means no answer
// arrived.
std::uint16_t status_of(long status) { return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)); }

std::string server_error(const web_function::Answer& answer) {
  if (answer.status >= 500) return "Server error: " + answer.excerpt();
  return fmt::format("Server error: unexpected {}: {}", web_function::status_text(answer.status), answer.excerpt());
}

// The order of the checks matters. A 429 is recognised even if its body broke off, so the limiter
// still hears of it; a broken-off 404 is a read error and thus retryable. By the 4xx check only
// 2xx and 4xx are left.
kv::Result<web_function::Answer, Failure> classify(kv::Result<web_function::Answer, web_function::SendError> sent) {
  if (!sent) return std::unexpected(Failure{"Request failed: " + sent.error().message, 0, true});
  const long status = sent->status;
  if (status == 429) return std::unexpected(Failure{"Rate limited", 429, true});
  if (sent->read_error)
    return std::unexpected(Failure{"Response read error: " + *sent->read_error, status_of(status), true});
  // A redirect or an informational answer is no reply either: it may pass later, like a 5xx.
  if (status >= 500 || status < 200 || (status >= 300 && status < 400))
    return std::unexpected(Failure{server_error(*sent), status_of(status), true});
  if (status >= 400)
    return std::unexpected(Failure{"Client error: " + sent->excerpt(), status_of(status),
                                   status == 401 || status == 403 || status == 408});
  return std::move(*sent);
}

Failure parse_failure(std::string_view error, long status) {
  return {"Parse error: " + net::error_excerpt(error), status_of(status), false};
}

}  // namespace runs
