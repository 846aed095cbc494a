/*
 * Turns a filter into a fixed-length cache key by hashing its text form, so filters with the same
 * text share an entry. The two key functions differ in the text they hash; both go through
 * sha256_hex.
 */
#include "analytics/cache_key.h"

#include <openssl/sha.h>

namespace analytics {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // The high half of each byte comes first and zeros are kept, so 0x0a gives "0a" and the result
  // is 64 characters long.
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string analytics_cache_key(std::string_view prefix, const records::AnalyticsFilterRequest& filter) {
  return std::string(prefix) + ":" + sha256_hex(records::cache_key_text(filter));
}

std::string analytics_cache_key_with_args(std::string_view prefix, const records::AnalyticsFilterRequest& filter,
                                          const std::vector<records::CacheKeyArg>& args) {
  return std::string(prefix) + ":" + sha256_hex(records::cache_key_text(filter, args));
}

}  // namespace analytics
