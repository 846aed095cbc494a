/*
 * Builds the text a request is signed over and turns it into either an Authorization header value
 * or a presigned query. Both paths run through string_to_sign, which hashes canonical_request and
 * adds the time and credential scope, and then through signature, which derives a key and computes
 * the final HMAC. Nothing is kept between calls, so one call must use the same time, scope and
 * headers throughout or the parts will disagree.
 */
#include "storage/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/unicode.h"

namespace storage::s3 {
namespace {

// Lower-case digits, two per byte with the high half first: 0xAF gives "af". The signature and the
// hashes are compared as text, so letter case matters, and uri_encode uses upper case instead.
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// Returns the raw digest bytes, not hex, because signature feeds each result back in as the next
// key. The bytes may include zeros, so the length comes from `len`.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Header values are signed with surrounding blanks removed and inner runs of blanks folded.
std::string trim_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written once another character follows, which drops
      // trailing blanks; leading ones are dropped because `out` is still empty. " a  b " becomes
      // "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string canonical_query(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorting comes after encoding because the order can differ: "a-" sorts before "a/" raw, but
  // "a%2F" sorts before "a-". Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// Sorted lower-case names joined by ";", and the canonical header block.
std::pair<std::string, std::string> canonical_headers(const Pairs& headers) {
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [k, v] : headers) h.emplace_back(core::ascii_lower(k), trim_value(v));
  // Stable, so values of a repeated header keep the order in which the caller gave them when they
  // are joined below.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string names, block;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i > 0 && h[i].first == h[i - 1].first) {
      // The block ends in the newline of the previous value, which becomes the comma: "x:1\n"
      // followed by a second x of 2 turns into "x:1,2\n". The name is not listed again.
      block.back() = ',';
      block += h[i].second + "\n";
      continue;
    }
    if (!names.empty()) names.push_back(';');
    names += h[i].first;
    block += h[i].first + ":" + h[i].second + "\n";
  }
  return {names, block};
}

std::string day(TimePoint t) { return amz_date(t).substr(0, 8); }

// For 30 August 2015 in us-east-1 with the default service this is
// "20150830/us-east-1/s3/aws4_request". Its day, region and service must equal those that
// signature derives the key from.
std::string credential_scope(const Scope& scope, TimePoint t) {
  return fmt::format("{}/{}/{}/aws4_request", day(t), scope.region, scope.service);
}

// Each HMAC result is the key of the next, narrowing the secret to one day, region and service
// before `to_sign` is signed. Changing the order of the steps changes the signature.
std::string signature(const Credentials& creds, const Scope& scope, TimePoint t, std::string_view to_sign) {
  std::string k = hmac("AWS4" + creds.secret_access_key, day(t));
  k = hmac(k, scope.region);
  k = hmac(k, scope.service);
  k = hmac(k, "aws4_request");
  std::string sig = hmac(k, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that bytes from 0x80 up give valid digit indexes. Each byte is encoded on
  // its own: the UTF-8 pair C3 A9 becomes "%C3%A9", and a space becomes "%20".
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

std::string amz_date(TimePoint t) {
  // Without the floor to whole seconds, %S would also print the clock's fraction, which this date
  // form does not have.
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

std::string canonical_request(const SignRequest& r) {
  auto [names, block] = canonical_headers(r.headers);
  // `block` already ends in a newline, so the one after it in the format leaves an empty line
  // before the names. `path` goes in as given and must already be encoded.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, r.path, canonical_query(r.query), block, names,
                     r.payload_hash);
}

std::string string_to_sign(const SignRequest& r, const Scope& scope, TimePoint t) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date(t), credential_scope(scope, t),
                     sha256_hex(canonical_request(r)));
}

std::string authorization(const SignRequest& r, const Credentials& creds, const Scope& scope, TimePoint t) {
  // Taken from the same function canonical_request uses, so the names announced are exactly those
  // signed.
  auto names = canonical_headers(r.headers).first;
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", creds.access_key_id,
                     credential_scope(scope, t), names, signature(creds, scope, t, string_to_sign(r, scope, t)));
}

std::string presign_query(std::string_view host, std::string_view path, const Credentials& creds,
                          const Scope& scope, TimePoint t, std::uint64_t expires_secs) {
  SignRequest r;
  r.method = "GET";
  r.path = std::string(path);
  r.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
             {"X-Amz-Content-Sha256", std::string(kUnsignedPayload)},
             {"X-Amz-Credential", creds.access_key_id + "/" + credential_scope(scope, t)},
             {"X-Amz-Date", amz_date(t)},
             {"X-Amz-Expires", std::to_string(expires_secs)},
             {"X-Amz-SignedHeaders", "host"}};
  r.headers = {{"host", std::string(host)}};
  r.payload_hash = std::string(kUnsignedPayload);
  // Added after signing, since the signature cannot cover itself. The values in `r.query` are
  // still raw here; canonical_query encodes and sorts them both for the signature and for the
  // link, so the "/" of the credential becomes "%2F" in each.
  r.query.emplace_back("X-Amz-Signature", signature(creds, scope, t, string_to_sign(r, scope, t)));
  return canonical_query(r.query);
}

}  // namespace storage::s3
