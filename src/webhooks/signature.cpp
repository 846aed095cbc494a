/*
 * Signs a webhook body with HMAC-SHA256 under the given secret and returns the MAC as lower-case
 * hex behind a sha256= prefix.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "webhooks/dispatch.h"

namespace webhooks {

std::string sign_webhook_payload(std::string_view body, std::string_view secret) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr unsigned char kNoKey = 0;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty secret still gets a non-null key pointer, with length 0.
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(secret.data());
  const auto* data = reinterpret_cast<const unsigned char*>(body.empty() ? "" : body.data());
  if (!HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), data, body.size(), mac, &len)) len = 0;
  std::string out = "sha256=";
  out.reserve(7 + 2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte a7 gives a, then 7.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0x0f];
  }
  return out;
}

}  // namespace webhooks
