// AWS Signature Version 4 for the S3 API: the Authorization header of a request and the query
// of a presigned link, with the S3 rules for encoding object keys. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storage::s3 {

using TimePoint = std::chrono::system_clock::time_point;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" when `keep_slash`), upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash);
std::string sha256_hex(std::string_view data);
// "20150830T123600Z".
std::string amz_date(TimePoint t);

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// One request as it is signed. `path` is the encoded absolute path ("/" at least); `query` and
// `headers` hold raw (unencoded) values; header names are compared without letter case.
struct SignRequest {
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;
  std::string payload_hash;  // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
};

struct Scope {
  std::string region;
  std::string service = "s3";
};

// The canonical request text and the string to sign, exposed for the published test vectors.
std::string canonical_request(const SignRequest& request);
std::string string_to_sign(const SignRequest& request, const Scope& scope, TimePoint t);

// The value of the Authorization header for `request` signed at `t` (its headers must already
// carry the host and x-amz-date).
std::string authorization(const SignRequest& request, const Credentials& creds, const Scope& scope, TimePoint t);

// The query of a presigned GET link of `path` on `host` (sorted, signature included), valid
// `expires_secs` from `t`. Signs only the host header, with an unsigned payload.
std::string presign_query(std::string_view host, std::string_view path, const Credentials& creds,
                          const Scope& scope, TimePoint t, std::uint64_t expires_secs);

}  // namespace storage::s3
