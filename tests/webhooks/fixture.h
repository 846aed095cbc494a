// Shared set-up of the webhook tests: the process master key, a key store in a fresh
// directory, signing in as a user of a fresh tenant, and an HMAC-SHA256 computed with
// OpenSSL's EVP_MAC interface, independently of the code under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/crypto.h"
#include "db/app_db/users_fixture.h"
#include "keystore/keystore.h"
#include "support/session.h"

namespace webhook_fixture {

// "sha256=" and lower-case hex HMAC-SHA256.
inline std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const unsigned char empty = 0;
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char out[32];
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1) {
    ADD_FAILURE() << "EVP_MAC failed";
    return {};
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = "sha256=";
  for (size_t i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

inline void install_master_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 3);
  crypto::reset_master_key_for_tests();
  auto r = crypto::init_master_key_from(crypto::base64_encode(key));
  ASSERT_TRUE(r) << r.error().text();
}

// A key store in a directory of its own for this test.
inline std::shared_ptr<keystore::Keystore> fresh_keystore() {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("kv-webhooks-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return keystore::Keystore::open(dir.string());
}

inline void sign_in(const std::string& subject) { test_support::sign_in(subject); }
using test_support::sign_out;

struct Member {
  std::string tenant_id;
  std::string user_id;
  std::string subject;
};

// A user with `role` in `tenant_id` (a fresh tenant when empty), mapped from a fresh subject.
inline Member add_member(std::string role, std::string tenant_id = {}) {
  if (tenant_id.empty()) tenant_id = users_fixture::add_tenant();
  Member m{tenant_id, users_fixture::add_user({.tenant_id = tenant_id, .role = role}), "sub|" + core::random_uuid()};
  users_fixture::add_mapping(m.subject, "user", m.user_id);
  return m;
}

// Inserts a webhook row directly; `secret` and `events` are column texts.
inline std::string insert_webhook(const std::string& tenant_id, const std::string& name, const std::string& url,
                                  std::optional<std::string> secret, std::optional<bool> enabled,
                                  const std::string& events, const std::string& created_at) {
  std::string id = core::random_uuid();
  users_fixture::exec(
      "INSERT INTO webhooks (id, tenant_id, name, url, secret, enabled, events, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)",
      db::pg::Params().add(id).add(tenant_id).add(name).add(url).add(secret).add(enabled).add(events).add(created_at));
  return id;
}

}  // namespace webhook_fixture
