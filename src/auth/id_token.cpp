/*
 * Turns a compact token into a UserInfo, or into a TokenValidation error at the first check that
 * fails. decode_id_token splits and decodes the three parts, pins the algorithm, gets the key from
 * KeyCache and verifies the signature; only then does it read the claims and test expiry, issuer
 * and audience. KeyCache is the state that calls share: it maps an issuer to its RSA keys and goes
 * to the network when a lookup finds no match. OpenSSL objects sit in unique_ptrs, so early
 * returns release them.
 */
#include "auth/id_token.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "auth/http.h"
#include "codec/json.h"

namespace auth {
namespace {

// Allowance for clocks that disagree: a token with exp 1000 still passes at time 1060 and is
// refused at 1061.
constexpr std::int64_t kLeewaySeconds = 60;

AuthError invalid(std::string detail) { return {AuthError::Kind::TokenValidation, std::move(detail)}; }

// Collects 6 bits per character and emits a byte whenever 8 are ready. "TWE" gives 19, 22, 4:
// after W there are 12 bits, the top 8 are 77 ('M') and 4 remain; after E there are 10, giving 97
// ('a') with 2 left over. Padding with '=' is refused, as is any other character outside the
// alphabet. Empty input gives an empty string.
std::optional<std::string> base64url_decode(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Bits already emitted are shifted out at the top of the unsigned accumulator, which is
    // harmless: at most the lowest 12 bits are still needed.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits run through 6, 4, 2, 0 as characters arrive, so 6 remain exactly when the length
  // is one more than a multiple of four, too little for a byte.
  if (bits >= 6) return std::nullopt;  // a single dangling character
  return out;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Builds a public key from the modulus and exponent as big-endian bytes. The result is null on any
// failure, so callers must test it.
PKey rsa_key(const std::string& n, const std::string& e) {
  PKey none(nullptr, EVP_PKEY_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr), BN_free);
  if (!bn_n || !bn_e) return none;
  // The builder keeps pointers to the two numbers until OSSL_PARAM_BLD_to_param copies them, so
  // bn_n and bn_e must stay alive up to that call.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return none;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return none;
  return PKey(key, EVP_PKEY_free);
}

// A key that cannot be built and a signature that doesn't match both give false; the caller
// reports either as InvalidSignature. RSA keys default to PKCS#1 v1.5 padding here, which is what
// RS256 means.
bool rs256_verify(const std::string& n, const std::string& e, std::string_view input, const std::string& sig) {
  PKey key = rsa_key(n, e);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify can also return negative values on errors, so the result is compared with 1
  // and not merely tested for being nonzero.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

struct Jwk {
  std::string kid, n, e;
};

// Published signing keys per issuer, refetched when a token names a key not yet seen.
class KeyCache {
 public:
  static KeyCache& instance() {
    static KeyCache c;
    return c;
  }

  // Looks in the cache, fetches the issuer's keys once on a miss and looks again. The lock isn't
  // held between these steps, so two threads that miss together may both fetch; the later store
  // then replaces the earlier one.
  AuthResult<Jwk> find(const AuthConfig& config, const std::optional<std::string>& kid) {
    if (auto k = lookup(config.issuer, kid)) return *k;
    TRY(refresh(config));
    if (auto k = lookup(config.issuer, kid)) return *k;
    return std::unexpected(invalid(kid ? "no published signing key with kid `" + *kid + "`"
                                       : "no published RSA signing key"));
  }

 private:
  // Without a kid the issuer's first stored key matches. The key is returned as a copy because
  // refresh() may replace the vector as soon as the lock is released.
  std::optional<Jwk> lookup(const std::string& issuer, const std::optional<std::string>& kid) {
    std::lock_guard l(m_);
    auto it = keys_.find(issuer);
    if (it == keys_.end()) return std::nullopt;
    for (const auto& k : it->second)
      if (!kid || k.kid == *kid) return k;
    return std::nullopt;
  }

  // Reads the discovery document, then the key set it points to. The mutex is taken only for the
  // final store, so a slow provider doesn't hold up threads whose key is already cached. Every
  // failure returns before that store and leaves the earlier keys in place.
  AuthResult<void> refresh(const AuthConfig& config) {
    std::string base = config.issuer;
    // An issuer with a trailing slash would otherwise give a double slash in the discovery
    // address.
    if (!base.empty() && base.back() == '/') base.pop_back();
    auto fail = [](std::string why) { return std::unexpected(invalid("cannot read the signing keys: " + why)); };
    auto disc = http::get(base + "/.well-known/openid-configuration");
    if (!disc) return fail(disc.error().text);
    if (disc->status != 200) return fail("discovery answered " + std::to_string(disc->status));
    std::string jwks_uri;
    try {
      auto d = codec::Json::parse(disc->body);
      jwks_uri = d.at("jwks_uri").get<std::string>();
    } catch (const std::exception&) {
      return fail("discovery document without jwks_uri");
    }
    // These keys decide which tokens are accepted, so the address named by the document must be
    // https, whatever scheme the issuer itself uses.
    if (jwks_uri.rfind("https://", 0) != 0) return fail("jwks_uri is not an https address");
    auto set = http::get(jwks_uri);
    if (!set) return fail(set.error().text);
    if (set->status != 200) return fail("key set answered " + std::to_string(set->status));
    std::vector<Jwk> keys;
    try {
      const auto doc = codec::Json::parse(set->body);
      for (const auto& k : doc.at("keys")) {
        // Keys of another type, use or algorithm are passed over. "use" and "alg" are optional in
        // a key, so a missing one doesn't exclude it.
        if (k.value("kty", "") != "RSA") continue;
        if (k.contains("use") && k["use"] != "sig") continue;
        if (k.contains("alg") && k["alg"] != "RS256") continue;
        // A missing n or e throws and fails the whole set, while one that isn't valid base64url
        // drops just this key.
        auto n = base64url_decode(k.at("n").get<std::string>());
        auto e = base64url_decode(k.at("e").get<std::string>());
        if (!n || !e) continue;
        keys.push_back({k.value("kid", ""), *n, *e});
      }
    } catch (const std::exception&) {
      return fail("malformed key set");
    }
    std::lock_guard l(m_);
    // Replaces the issuer's whole list, so keys the provider has withdrawn disappear. The map key
    // is config.issuer as configured, with any trailing slash, because lookup() searches for that
    // same string.
    keys_[config.issuer] = std::move(keys);
    return {};
  }

  std::mutex m_;
  std::map<std::string, std::vector<Jwk>> keys_;
};

// Null counts as absent and leaves out unset. The map is built aside and moved in at the end, so a
// member that isn't a string gives an error without a half-filled result.
codec::DecodeResult read_metadata(const codec::Value& v, std::optional<std::map<std::string, std::string>>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(codec::invalid_type(v, "a map"));
  std::map<std::string, std::string> m;
  for (const auto& member : v.members()) {
    if (!member.value.is_string()) return std::unexpected(codec::invalid_type(member.value, "a string"));
    m[member.key] = member.value.as_string();
  }
  out = std::move(m);
  return {};
}

}  // namespace

// Of the claims read here only sub is required. This checks the shape of the record; signature,
// expiry, issuer and audience are the business of decode_id_token.
kv::Result<Auth0Claims, std::string> read_claims(std::string_view payload_json, std::string_view ns) {
  auto value = codec::parse(payload_json);
  if (!value) return std::unexpected(value.error());
  Auth0Claims c;
  codec::ObjectReader r(*value, "struct Auth0Claims");
  r.required("sub", c.sub)
      .optional("email", c.email)
      .optional("email_verified", c.email_verified)
      .optional("name", c.name)
      .optional("given_name", c.given_name)
      .optional("family_name", c.family_name)
      .optional("nickname", c.nickname)
      .optional("picture", c.picture);
  // Declared outside the block so that the names are still alive when finish() runs. With
  // namespace "app" the roles are read from "app/roles"; with an empty namespace the four custom
  // claims are not read at all.
  std::string roles_key, org_key, meta_key, company_key;
  if (!ns.empty()) {
    roles_key = std::string(ns) + "/roles";
    org_key = std::string(ns) + "/org_id";
    meta_key = std::string(ns) + "/metadata";
    company_key = std::string(ns) + "/company_name";
    r.optional(roles_key, c.roles)
        .optional(org_key, c.org_id)
        .field(meta_key, false, [&c](const codec::Value& v) { return read_metadata(v, c.metadata); })
        .optional(company_key, c.company_name);
  }
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return c;
}

UserInfo user_info_from(Auth0Claims c) {
  UserInfo u;
  u.sub = std::move(c.sub);
  u.email = std::move(c.email);
  u.email_verified = c.email_verified;
  // Copied, not moved, because the nickname below may still need c.name.
  u.name = c.name;
  u.given_name = std::move(c.given_name);
  u.family_name = std::move(c.family_name);
  u.nickname = c.nickname ? std::move(c.nickname) : std::move(c.name);
  u.org_id = std::move(c.org_id);
  // Absent roles and metadata become empty containers, so later code needn't tell "absent" from
  // "empty".
  u.roles = c.roles.value_or(std::vector<std::string>{});
  u.metadata = c.metadata.value_or(std::map<std::string, std::string>{});
  u.company_name = std::move(c.company_name);
  return u;
}

AuthResult<UserInfo> decode_id_token(std::string_view token, const AuthConfig& config) {
  auto dot1 = token.find('.');
  // The token must have exactly two dots. If the first is missing, dot2 becomes npos as well and
  // the one test below covers both cases.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return std::unexpected(invalid("InvalidToken: not a compact JSON Web Token"));
  auto header_text = base64url_decode(token.substr(0, dot1));
  auto payload_text = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = base64url_decode(token.substr(dot2 + 1));
  if (!header_text || !payload_text || !signature) return std::unexpected(invalid("InvalidToken: bad base64url"));

  auto header = codec::parse(*header_text);
  if (!header || !header->is_object()) return std::unexpected(invalid("InvalidToken: header is not a JSON object"));
  const codec::Value* alg = header->find("alg");
  // Pinned: "none" and every HMAC or other algorithm are refused.
  if (!alg || !alg->is_string() || alg->as_string() != "RS256") return std::unexpected(invalid("InvalidAlgorithm"));
  // A kid that is missing or not a string stays unset, and KeyCache then offers the issuer's first
  // key.
  std::optional<std::string> kid;
  if (const codec::Value* k = header->find("kid"); k && k->is_string()) kid = k->as_string();
  auto key = TRY(KeyCache::instance().find(config, kid));
  // The signature covers the encoded header and payload with the dot between them exactly as sent,
  // so the original text is passed and not the decoded parts.
  if (!rs256_verify(key.n, key.e, token.substr(0, dot2), *signature))
    return std::unexpected(invalid("InvalidSignature"));

  // Parsed here as a plain value because exp, iss and aud are not among the claims that
  // read_claims collects.
  auto payload = codec::parse(*payload_text);
  if (!payload) return std::unexpected(invalid(payload.error()));
  auto claims = read_claims(*payload_text, config.claims_namespace);
  if (!claims) return std::unexpected(invalid(claims.error()));

  const codec::Value* exp = payload->find("exp");
  if (!exp) return std::unexpected(invalid("Missing required claim: exp"));
  if (!exp->is_number()) return std::unexpected(invalid("InvalidClaimType: exp"));
  // Compared as a double, so an exp with a fraction is accepted too.
  if (exp->as_double() < static_cast<double>(unix_now() - kLeewaySeconds))
    return std::unexpected(invalid("ExpiredSignature"));

  const codec::Value* iss = payload->find("iss");
  std::string issuer = config.issuer;
  // A configured issuer without a trailing slash also matches a token that has one. The reverse
  // doesn't hold: if the slash is configured, the token must carry it.
  if (!iss || !iss->is_string() || (iss->as_string() != issuer && iss->as_string() != issuer + "/"))
    return std::unexpected(invalid("InvalidIssuer"));

  const codec::Value* aud = payload->find("aud");
  bool audience_ok = false;
  // The audience may be one string or an array; in an array one entry equal to the client id is
  // enough, and entries that aren't strings are ignored.
  if (aud && aud->is_string()) audience_ok = aud->as_string() == config.client_id;
  if (aud && aud->is_array())
    for (const auto& a : aud->items()) audience_ok = audience_ok || (a.is_string() && a.as_string() == config.client_id);
  if (!audience_ok) return std::unexpected(invalid("InvalidAudience"));

  return user_info_from(std::move(*claims));
}

}  // namespace auth
