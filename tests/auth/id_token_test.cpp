// ID-token validation against the real provider's published keys, with tokens it signs on
// demand (its own key, a foreign key, HMAC or none), and the reading of token responses.
#include "auth/id_token.h"
#include "fixture.h"

namespace auth_test {
namespace {

class IdTokenTest : public AuthTest {
 protected:
  // A token with these claims over the defaults (iss, aud, exp now + ttl).
  std::string token(const json& claims, const std::string& key = "provider", int ttl = 300) {
    // The request names a signing key and a lifetime beside the claims. A claim given here
    // replaces the default of the same name, and a null one removes it, which is how the table
    // below gets a token without exp.
    json request{{"claims", claims}, {"key", key}, {"ttl", ttl}};
    auto t = provider()->sign(request.dump());
    EXPECT_TRUE(t) << (t ? "" : t.error().text);
    // A failed signing is recorded but does not stop the test. The empty string goes on to the
    // decoder, so a second failure may follow from the same cause.
    return t ? *t : "";
  }
};

TEST_F(IdTokenTest, AcceptsAndRefusesByTheRules) {
  const std::string iss = provider()->issuer();
  // Read once, before the table is built. A token 50 seconds past exp must still pass and one 75
  // seconds past must fail, so the tolerated lateness lies between them, and time spent on earlier
  // cases adds to both offsets.
  const std::int64_t now = auth::unix_now();
  // Each row changes one thing from a good token, so its error can have one cause. The audience
  // may be a list as long as kv-desktop is in it, and one trailing slash on the issuer is
  // tolerated.
  struct Case {
    json claims;
    std::string key;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"sub", "u1"}}, "provider", ""},
      {{{"sub", "u1"}, {"exp", now - 50}}, "provider", ""},
      {{{"sub", "u1"}, {"exp", now - 75}}, "provider", "ExpiredSignature"},
      {{{"sub", "u1"}, {"exp", nullptr}}, "provider", "Missing required claim: exp"},
      {{{"sub", "u1"}, {"aud", {"other", "kv-desktop"}}}, "provider", ""},
      {{{"sub", "u1"}, {"aud", "other"}}, "provider", "InvalidAudience"},
      {{{"sub", "u1"}, {"iss", iss + "/"}}, "provider", ""},
      {{{"sub", "u1"}, {"iss", "https://other.example"}}, "provider", "InvalidIssuer"},
      {{{"sub", "u1"}}, "foreign", "InvalidSignature"},
      {{{"sub", "u1"}}, "hs256", "InvalidAlgorithm"},
      {{{"sub", "u1"}}, "none", "InvalidAlgorithm"},
      {{{"sub", 5}}, "provider", "invalid type: integer `5`"},
      {{{"sub", nullptr}}, "provider", "missing field `sub`"},  // the signer leaves null claims out
      {{{"sub", "u1"}, {"email_verified", "true"}}, "provider", "invalid type: string \"true\""},
      {{{"sub", "u1"}, {ns() + "/metadata", {{"self_registered", true}}}}, "provider", "invalid type: boolean `true`"},
  };
  for (const auto& c : cases) {
    auto got = auth::decode_id_token(token(c.claims, c.key), config());
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.claims.dump() << ": " << (got ? "" : got.error().text());
    } else {
      // Fatal, because the next check reads error(), which a successful result does not have.
      ASSERT_FALSE(got) << c.claims.dump();
      // rfind with start position 0 is a prefix test, so a row gives the beginning of the message
      // and leaves the detail after it open.
      EXPECT_EQ(got.error().text().rfind("Token validation failed: " + c.error, 0), 0u)
          << c.claims.dump() << " gave " << got.error().text();
    }
  }
  auto garbage = auth::decode_id_token("not-a-token", config());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text(), "Token validation failed: InvalidToken: not a compact JSON Web Token");
}

TEST_F(IdTokenTest, ClaimsBecomeTheUserInfo) {
  // The keys ending in /Roles and /roles/ are near misses of the real claim. If names were matched
  // loosely, admin would turn up in the roles checked below. The picture claim shows that an extra
  // claim does no harm.
  json claims{{"sub", "u2"},
              {"name", "Ada L"},
              {"email", "a@x.test"},
              {ns() + "/roles", {"viewer"}},
              {ns() + "/org_id", "org-7"},
              {ns() + "/company_name", "Analytical Engines"},
              {ns() + "/metadata", {{"self_registered", "false"}}},
              {ns() + "/Roles", {"admin"}},
              {ns() + "/roles/", {"admin"}},
              {"picture", "https://x.test/p.png"}};
  auto u = auth::decode_id_token(token(claims), config());
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->sub, "u2");
  EXPECT_EQ(u->name, "Ada L");
  // There is no nickname claim here, so the name stands in for it. The second token below carries
  // both, and there each keeps its own value.
  EXPECT_EQ(u->nickname, "Ada L");
  EXPECT_EQ(u->roles, std::vector<std::string>{"viewer"});
  EXPECT_EQ(u->org_id, "org-7");
  EXPECT_EQ(u->company_name, "Analytical Engines");
  EXPECT_EQ(u->metadata.at("self_registered"), "false");

  // The signer drops the null roles claim, so this is a token without roles or metadata, which
  // must give empty containers and not an error.
  auto bare = auth::decode_id_token(token({{"sub", "u3"}, {"nickname", "n"}, {"name", "m"}, {ns() + "/roles", nullptr}}),
                                    config());
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->nickname, "n");
  EXPECT_EQ(bare->name, "m");
  EXPECT_TRUE(bare->roles.empty());
  EXPECT_TRUE(bare->metadata.empty());
}

TEST(TokenResponse, ReadsStrictly) {
  // A null refresh_token counts as absent, while a null access_token is a type error because that
  // field is required. A lifetime of 0 is valid, but -1 and 3600.5 are not, and a repeated key is
  // refused instead of the last one winning.
  struct Case {
    std::string body;
    bool ok;
    std::string error_part;
  } cases[] = {
      {R"({"access_token":"a","token_type":"Bearer","expires_in":3600})", true, ""},
      {R"({"access_token":"a","token_type":"Bearer","expires_in":0,"scope":"openid","refresh_token":null})", true, ""},
      {R"({"access_token":"a","expires_in":3600})", false, "missing field `token_type`"},
      {R"({"access_token":"a","token_type":"Bearer","expires_in":-1})", false, "-1"},
      {R"({"access_token":"a","token_type":"Bearer","expires_in":3600.5})", false, "3600.5"},
      {R"({"access_token":"a","access_token":"b","token_type":"Bearer","expires_in":1})", false, "duplicate field"},
      {R"({"access_token":null,"token_type":"Bearer","expires_in":1})", false, "invalid type: null"},
      {"not json", false, "error decoding response body"},
  };
  for (const auto& c : cases) {
    auto t = auth::parse_token_response(c.body);
    EXPECT_EQ(t.has_value(), c.ok) << c.body;
    // error_part may stand anywhere in the message. The error is read only when there is no value,
    // so a body accepted by mistake is reported by the line above.
    if (!t) EXPECT_NE(t.error().find(c.error_part), std::string::npos) << c.body << " gave " << t.error();
  }
  auto t = auth::parse_token_response(R"({"access_token":"a","token_type":"Bearer","expires_in":3600})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->refresh_token);
  EXPECT_FALSE(t->id_token);
}

TEST(ProviderSettings, AddressesAndEncoding) {
  auto c = auth::AuthConfig::make("client id/1", "idp.example", std::string("https://api.example/"));
  EXPECT_EQ(c.issuer, "https://idp.example");
  EXPECT_EQ(auth::build_logout_url(c), "https://idp.example/v2/logout?client_id=client%20id%2F1");
  // Letters, digits and the marks - . _ ~ pass unchanged. Other characters are encoded byte by
  // byte in UTF-8, so é becomes the two escapes %C3%A9.
  EXPECT_EQ(auth::percent_encode("aZ09-._~ :/é"), "aZ09-._~%20%3A%2F%C3%A9");
  auth::AuthManager m(c);
  auto url = m.build_authorize_url();
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->ends_with("&code_challenge_method=S256&audience=https%3A%2F%2Fapi.example%2F")) << *url;
  auto pkce = m.pending_pkce_copy();
  ASSERT_TRUE(pkce);
  // 43 characters is the shortest verifier that PKCE allows, and the length of 32 bytes in
  // unpadded base64url.
  EXPECT_EQ(pkce->verifier.size(), 43u);
  // The challenge in the address must belong to the verifier kept for the token exchange, or the
  // provider would refuse the code.
  EXPECT_NE(url->find("&code_challenge=" + pkce->challenge + "&"), std::string::npos);
  auto first_state = m.pending_state_copy();
  ASSERT_TRUE(m.build_authorize_url());
  // Building another address replaces the pending state, so an answer to the earlier page no
  // longer matches.
  EXPECT_NE(m.pending_state_copy(), first_state);

  ::setenv("AUTH0_AUDIENCE", "", 1);
  // A variable that is set but empty is kept as an empty audience, and one that is not set gives
  // no audience at all.
  EXPECT_EQ(auth::AuthConfig::from_env().audience, std::optional<std::string>(""));
  ::unsetenv("AUTH0_AUDIENCE");
  EXPECT_FALSE(auth::AuthConfig::from_env().audience);
}

}  // namespace
}  // namespace auth_test
