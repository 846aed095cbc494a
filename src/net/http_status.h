// Reason phrases of HTTP status codes, for error texts such as "HTTP 404 Not Found: ...".
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace net {

// The standard phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace net
