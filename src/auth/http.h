// HTTPS calls to the identity provider: one new libcurl handle per call, server certificate
// always verified against the system store plus the CA file named by SSL_CERT_FILE, and a
// connect and a total time limit on every call. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace auth::http {

struct Response {
  long status = 0;
  std::string body;
};

using Form = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=2" with every value percent-encoded, in the given order.
std::string encode_form(const Form& fields);

// Failure: the transport's error text (no connection, TLS refused, time limit reached).
kv::Result<Response> post_form(const std::string& url, const Form& fields);
kv::Result<Response> get(const std::string& url);

}  // namespace auth::http
