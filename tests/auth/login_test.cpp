// auth_login end to end against the real provider: the requests it receives, PKCE checked by
// the provider itself, the failure texts of the callback, the token endpoint and the ID token,
// and what a failed sign-in leaves behind.
#include <regex>

#include "auth/id_token.h"
#include "auth/provisioning.h"
#include "auth/sign_in.h"
#include "fixture.h"
#include "support/silent_peer.h"

namespace auth_test {
namespace {

// The value comes back still percent-encoded, and a missing parameter looks the same as an empty
// one. The leading [?&] keeps a name from matching the tail of a longer one. The name goes into
// the pattern unescaped, so it must hold no regex characters.
std::string query_param(const std::string& url, const std::string& name) {
  std::smatch m;
  if (std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return m[1].str();
  return "";
}

// Works on its own copy of j. Top-level keys of extra replace those of j, and a nested object is
// replaced whole, not merged.
json with(json j, const json& extra) {
  j.update(extra);
  return j;
}

// The metadata is empty, so nothing denies self-registration and the account gets a tenant of its
// own. There is no company claim, which is why that tenant is named after the person.
json ada_claims(const std::string& ns) {
  return {{"email", "ada@example.com"}, {"email_verified", true}, {"given_name", "Ada"}, {"family_name", "Lovelace"},
          {ns + "/roles", {"viewer", "admin"}}, {ns + "/metadata", json::object()}};
}

TEST_F(AuthTest, SignInSendsTheExactRequestsAndStoresTheSession) {
  account("ada", ada_claims(ns()));
  // The command finishes only after the callback, so it runs behind a future while the test plays
  // the browser: wait for the page, sign in, then request the callback address.
  auto reply = invoke("auth_login");
  std::string url = wait_opened();
  const std::string state_value = query_param(url, "state");
  const std::string challenge = query_param(url, "code_challenge");
  // State and challenge are random, so they are taken from the address itself. This comparison
  // therefore fixes the order, the encoding and the other values, and the two patterns below check
  // the shape of the random parts.
  std::string expected = provider()->issuer() + "/authorize?client_id=kv-desktop&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                         std::to_string(provider()->callback_port()) +
                         "%2Fauth%2Fcallback&response_type=code&scope=openid%20profile%20email%20offline_access&state=" +
                         state_value + "&code_challenge=" + challenge + "&code_challenge_method=S256";
  EXPECT_EQ(url, expected);
  // The shape of a random UUID: the third group starts with version digit 4, and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(state_value, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // An S256 challenge is a SHA-256 hash, and its 32 bytes make 43 base64url characters without
  // padding.
  EXPECT_TRUE(std::regex_match(challenge, std::regex("[A-Za-z0-9_-]{43}")));

  // The provider's redirect is returned, not followed. The code reaches the application only when
  // the test requests that address below.
  auto callback = provider()->sign_in(url, "ada", "pw-ada");
  ASSERT_TRUE(callback) << callback.error().text;
  ASSERT_EQ(callback->rfind(provider()->redirect_uri() + "?", 0), 0u) << *callback;
  EXPECT_EQ(query_param(*callback, "state"), state_value);
  EXPECT_EQ(test_support::http_get_status(*callback), 200);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  shell::Reply r = reply.get();
  ASSERT_TRUE(r.ok) << r.body;

  json got = json::parse(r.body);
  EXPECT_EQ(got["user"]["email"], "ada@example.com");
  EXPECT_EQ(got["user"]["first_name"], "Ada");
  EXPECT_EQ(got["user"]["role"], "admin");
  EXPECT_EQ(got["tenant"]["name"], "Ada Lovelace's Organization");

  json seen = requests();
  ASSERT_EQ(seen["authorize"].size(), 1u);
  // The provider records path and query without the host, so the issuer is put in front before
  // comparing with the opened address.
  EXPECT_EQ(provider()->issuer() + seen["authorize"][0].get<std::string>(), url);
  ASSERT_EQ(seen["token"].size(), 1u);
  EXPECT_EQ(seen["token"][0]["contentType"], "application/x-www-form-urlencoded");
  std::string code = query_param(*callback, "code");
  // The whole body must match, so an additional field such as a client secret would fail here. The
  // verifier is checked for shape alone, since the provider itself compares it with the challenge.
  std::regex body("grant_type=authorization_code&client_id=kv-desktop&code=" + code +
                  "&redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(provider()->callback_port()) +
                  "%2Fauth%2Fcallback&code_verifier=[A-Za-z0-9_-]{43}");
  EXPECT_TRUE(std::regex_match(seen["token"][0]["body"].get<std::string>(), body)) << seen["token"][0]["body"];

  {
    // The slot is shared with the commands, so the session is read under its lock. The braces
    // release the lock before the commands below are called.
    auto& slot = auth::SessionSlot::instance();
    auto lock = slot.lock();
    ASSERT_TRUE(slot.session());
    EXPECT_EQ(slot.session()->claims.email, "ada@example.com");
    EXPECT_TRUE(slot.session()->refresh_token);
    // expires_at is an absolute Unix time, here about 120 seconds ahead. The margin of 5 seconds
    // covers the time between storing the session and this check.
    EXPECT_NEAR(slot.session()->expires_at, auth::unix_now() + 120, 5);
  }
  // A completed sign-in uses up its state and verifier, so the same callback cannot be answered
  // twice.
  EXPECT_FALSE(state->auth->pending_state_copy());
  EXPECT_FALSE(state->auth->pending_pkce_copy());
  EXPECT_EQ(call("auth_is_authenticated").body, "true");
  shell::Reply again = call("auth_get_session");
  ASSERT_TRUE(again.ok) << again.body;
  EXPECT_EQ(json::parse(again.body)["user"]["id"], got["user"]["id"]);

  EXPECT_EQ(call("auth_logout").body, "null");
  EXPECT_EQ(call("auth_is_authenticated").body, "false");
  // Having no session is a normal answer, null, and not an error.
  EXPECT_EQ(call("auth_get_session").body, "null");
  // The earlier value is a snapshot from before the logout, so the record has to be fetched again.
  seen = requests();
  ASSERT_EQ(seen["logout"].size(), 1u);
  EXPECT_EQ(seen["logout"][0], "/v2/logout?client_id=kv-desktop");
}

TEST_F(AuthTest, TheProviderRefusesAWrongVerifier) {
  account("grace", with(ada_claims(ns()), {{"email", "grace@example.com"}}));
  auto reply = invoke("auth_login");
  std::string url = wait_opened();
  auto callback = provider()->sign_in(url, "grace", "pw-grace");
  ASSERT_TRUE(callback) << callback.error().text;
  {
    // The swap has to fall between two steps. The page has already carried the old challenge to
    // the provider, and the callback that starts the exchange has not been sent yet. The new
    // verifier does not hash to that challenge.
    std::lock_guard l(state->auth->pending_mutex);
    state->auth->pending->pkce.verifier = auth::make_pkce()->verifier;
  }
  test_support::http_get_status(*callback);
  shell::Reply r = reply.get();
  EXPECT_FALSE(r.ok);
  // The prefix appears twice when the token endpoint answers with an error status, and the
  // provider's own body follows it. An unreadable body, tested further down, carries it once.
  EXPECT_NE(r.body.find("Token exchange failed: Token exchange failed: "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("invalid_grant"), std::string::npos) << r.body;
  EXPECT_TRUE(state->auth->pending_state_copy());  // left for the next attempt
  EXPECT_EQ(call("auth_is_authenticated").body, "false");
}

// The redirect answers a sign-in can get, sent to the loopback catcher as a browser would.
TEST_F(AuthTest, CallbackFailuresAnswerTheirTexts) {
  // Both queries carry the pending state. The second has neither a code nor an error, which is
  // reported as unknown. The answers are JSON strings, hence the inner quotes.
  struct Case {
    std::string query;  // "{state}" is replaced by the pending state
    std::string answer;
  } cases[] = {
      {"?error=access_denied&state={state}", "\"OAuth flow failed: access_denied\""},
      {"?state={state}", "\"OAuth flow failed: unknown\""},
  };
  for (const auto& c : cases) {
    // The file still holds the page of the previous round. Without removing it, wait_opened could
    // return the old address and the callback would carry a stale state.
    std::filesystem::remove(opened);
    auto reply = invoke("auth_login");
    std::string st = query_param(wait_opened(), "state");
    std::string q = std::regex_replace(c.query, std::regex("\\{state\\}"), st);
    // The browser gets 200 even for a failed sign-in, because its request was received and
    // understood. The failure itself goes to the command's reply.
    EXPECT_EQ(test_support::http_get_status(callback() + q), 200);
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reply.get().body, c.answer) << c.query;
  }
  // Status 0 means that no HTTP answer came, so the catcher has given up the port once its sign-in
  // ended.
  EXPECT_EQ(test_support::http_get_status("http://127.0.0.1:" + std::to_string(provider()->callback_port()) + "/auth/callback"), 0)
      << "catcher still listening";
}

// Answers of the token endpoint that the real provider does not give, and ID tokens it would not sign.
TEST_F(AuthTest, TokenAndIdTokenFaultsAnswerTheirTexts) {
  auto ok_claims = [&] { return json{{"sub", "fault-user"}, {"email", "f@example.com"}}; };
  // With self_registered set to "false", no organisation and no earlier mapping, provisioning has
  // no path left for this identity. Leaving the metadata out would have counted as self-registered
  // and succeeded.
  json not_self_registered = json::object();
  not_self_registered[ns() + "/metadata"] = {{"self_registered", "false"}};
  // The rows go step by step deeper into the sign-in: status, body, missing ID token, signature,
  // algorithm, expiry, audience and finally provisioning. The lifetime of -120 seconds lies well
  // beyond the lateness the decoder tolerates.
  struct Case {
    json fault;
    std::string answer_prefix;
  } cases[] = {
      {{{"mode", "status"}, {"status", 400}, {"body", "B-body"}}, "\"Token exchange failed: Token exchange failed: B-body\""},
      {{{"mode", "body"}, {"body", R"({"access_token":"a","expires_in":5})"}},
       "\"Token exchange failed: error decoding response body: missing field `token_type`"},
      {{{"mode", "body"}, {"body", R"({"access_token":"a","token_type":"Bearer","expires_in":-1})"}},
       "\"Token exchange failed: error decoding response body: "},
      {{{"mode", "tokens"}}, "\"No ID token in response\""},
      {{{"mode", "tokens"}, {"id_token", {{"claims", ok_claims()}, {"key", "foreign"}}}},
       "\"Token validation failed: InvalidSignature\""},
      {{{"mode", "tokens"}, {"id_token", {{"claims", ok_claims()}, {"key", "hs256"}}}},
       "\"Token validation failed: InvalidAlgorithm\""},
      {{{"mode", "tokens"}, {"id_token", {{"claims", ok_claims()}, {"ttl", -120}}}},
       "\"Token validation failed: ExpiredSignature\""},
      {{{"mode", "tokens"}, {"id_token", {{"claims", with(ok_claims(), {{"aud", "other"}})}}}},
       "\"Token validation failed: InvalidAudience\""},
      // A valid token of an identity that provisioning cannot place.
      {{{"mode", "tokens"}, {"id_token", {{"claims", with(ok_claims(), not_self_registered)}}}},
       "\"Failed to sync user: Record not found\""},
  };
  // A session that exists before the failures makes it visible if one of them clears or replaces
  // the slot.
  auth::UserInfo before;
  before.sub = "earlier-session";
  auth::SessionSlot::instance().store(auth::AuthSession::make({"old-access", "Bearer", 3600, {}, {}}, before));
  for (const auto& c : cases) {
    std::filesystem::remove(opened);
    // The fault has to be in place before the callback is sent, because the code exchange follows
    // from it.
    ASSERT_TRUE(provider()->token_fault(c.fault.dump()));
    auto reply = invoke("auth_login");
    std::string st = query_param(wait_opened(), "state");
    // The code c1 was not issued by the provider. The prepared fault decides the token answer, so
    // no real sign-in is needed, but the state must still be the pending one.
    test_support::http_get_status(callback() + "?code=c1&state=" + st);
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    std::string body = reply.get().body;
    EXPECT_EQ(body.rfind(c.answer_prefix, 0), 0u) << c.fault.dump() << " gave " << body;
  }
  auto& slot = auth::SessionSlot::instance();
  auto lock = slot.lock();
  ASSERT_TRUE(slot.session());
  EXPECT_EQ(slot.session()->access_token, "old-access");  // no failure touched the earlier session
}

TEST_F(AuthTest, ASilentProviderGivesANetworkErrorNotAHang) {
  ASSERT_TRUE(provider()->token_fault(R"({"mode":"silent"})"));
  auto reply = invoke("auth_login");
  std::string st = query_param(wait_opened(), "state");
  test_support::http_get_status(callback() + "?code=c1&state=" + st);
  // The client's own timeout has to end the request within these 40 seconds. The bounded wait
  // turns a hang into a failed check before get() is reached.
  ASSERT_EQ(reply.wait_for(40s), std::future_status::ready);
  std::string body = reply.get().body;
  EXPECT_EQ(body.rfind("\"Network error: ", 0), 0u) << body;
  EXPECT_NE(body.find("timed out"), std::string::npos) << body;
}

TEST_F(AuthTest, ANewSignInInServeModeCancelsTheWaitingOne) {
  auto first = invoke("auth_login");
  // The first page must be open before the second sign-in starts, or there might be no waiting
  // attempt to cancel. The argument is the number of pages opened so far, and the file is not
  // removed in between.
  std::string first_url = wait_opened(1);
  auto second = invoke("auth_login");
  std::string second_url = wait_opened(2);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().body, "\"OAuth flow failed: Login cancelled — a new sign-in was started\"");
  // The first attempt's state is no longer pending: its answer is ignored.
  EXPECT_EQ(test_support::http_get_status(callback() + "?code=x&state=" +
                                          query_param(first_url, "state")),
            400);
  // The stale callback was answered with 400 and must not have ended the new attempt, so its reply
  // is still outstanding after 200 ms.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // The right state now reaches the waiting attempt. Its made-up error ends the sign-in without a
  // token exchange.
  test_support::http_get_status(callback() + "?error=late&state=" + query_param(second_url, "state"));
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second.get().body, "\"OAuth flow failed: late\"");
}

// Only the port of the callback address can be set; the default is 8420.
TEST(CallbackPort, TheSettingChangesOnlyThePort) {
  const char* before = std::getenv("KESTRELVANE_CALLBACK_PORT");
  // Copied at once, because the pointer from getenv may become invalid when the variable is
  // changed. Afterwards the pointer serves only to tell whether there was a value.
  const std::string kept = before ? before : "";
  const std::string refused = "KESTRELVANE_CALLBACK_PORT must be a port number from 1 to 65535, not ";
  struct Case {
    std::optional<std::string> value;
    std::string redirect, error;
  } cases[] = {
      {std::nullopt, "http://localhost:8420/auth/callback", ""},
      {"", "http://localhost:8420/auth/callback", ""},
      {"45123", "http://localhost:45123/auth/callback", ""},
      {"1", "http://localhost:1/auth/callback", ""},
      {"65535", "http://localhost:65535/auth/callback", ""},
      {"0", "http://localhost:8420/auth/callback", refused + "\"0\""},
      {"65536", "http://localhost:8420/auth/callback", refused + "\"65536\""},
      {"-1", "http://localhost:8420/auth/callback", refused + "\"-1\""},
      {"+80", "http://localhost:8420/auth/callback", refused + "\"+80\""},
      {" 80", "http://localhost:8420/auth/callback", refused + "\" 80\""},
      {"80@evil.example", "http://localhost:8420/auth/callback", refused + "\"80@evil.example\""},
      {"8421/../x", "http://localhost:8420/auth/callback", refused + "\"8421/../x\""},
      {"00000000080", "http://localhost:8420/auth/callback", refused + "\"00000000080\""},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("KESTRELVANE_CALLBACK_PORT", c.value->c_str(), 1);
    else ::unsetenv("KESTRELVANE_CALLBACK_PORT");
    auto config = auth::AuthConfig::from_env();
    EXPECT_EQ(config.redirect_uri, c.redirect) << c.value.value_or("(unset)");
    EXPECT_EQ(config.setting_error, c.error) << c.value.value_or("(unset)");
  }
  if (before) ::setenv("KESTRELVANE_CALLBACK_PORT", kept.c_str(), 1);
  else ::unsetenv("KESTRELVANE_CALLBACK_PORT");
}

// A refused port ends the sign-in with its text before any page opens or port is taken. The
// address the sign-in would otherwise listen on is one this test holds, so a sign-in that went
// on could neither take a port nor wait for a callback: it would fail at once.
TEST_F(AuthTest, ARefusedCallbackPortIsTheSignInAnswer) {
  // Occupies a port for the whole test and counts the connections made to it.
  test_support::SilentPeer held;
  ASSERT_EQ(held.error(), "");
  ::setenv("KESTRELVANE_CALLBACK_PORT", "84200", 1);
  auto config = auth::AuthConfig::from_env();
  ASSERT_FALSE(config.setting_error.empty());
  // Only the address is replaced. The setting_error from the refused 84200, which is above 65535,
  // stays in the config and is what the sign-in must answer with.
  config.redirect_uri = auth::callback_address(held.port());
  state->auth = std::make_shared<auth::AuthManager>(config);
  auto reply = invoke("auth_login");
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  shell::Reply r = reply.get();
  EXPECT_FALSE(r.ok);
  // The message quotes the refused value and is then encoded as a JSON string, so its inner quotes
  // arrive with a backslash.
  EXPECT_EQ(r.body, "\"OAuth flow failed: KESTRELVANE_CALLBACK_PORT must be a port number from 1 to 65535, not \\\"84200\\\"\"");
  EXPECT_FALSE(std::filesystem::exists(opened));
  EXPECT_FALSE(state->auth->pending_state_copy());
  EXPECT_EQ(held.connections(), 0u);
}

TEST(CallbackOutcome, FollowsTheRedirectRules) {
  const std::string r = "http://localhost:8420/auth/callback";
  // In the code, %2B decodes to a plus and a bare + to a space, so a%2Bb+c gives "a+b c". Of two
  // state parameters the last one counts. A failed outcome leaves the state empty even when the
  // address had one.
  struct Case {
    std::string url;
    bool redirect, ok;
    std::string code, state, error;
  } cases[] = {
      {"https://idp.example/authorize?x=1", false, false, "", "", ""},
      {"http://localhost:8420/auth/callbackx?code=a&state=b", true, true, "a", "b", ""},
      {r + "?code=a%2Bb+c&state=s&state=t", true, true, "a+b c", "t", ""},
      {r + "?error=access_denied&state=s", true, false, "", "", "access_denied"},
      {r, true, false, "", "", "unknown"},
      {r + "?state=s", true, false, "", "", "unknown"},
  };
  for (const auto& c : cases) {
    auto o = auth::callback_outcome(c.url, r);
    ASSERT_EQ(o.has_value(), c.redirect) << c.url;
    // An address that is not the redirect gives no outcome at all, so there are no fields to
    // compare.
    if (!o) continue;
    EXPECT_EQ(o->ok, c.ok) << c.url;
    EXPECT_EQ(o->code, c.code) << c.url;
    EXPECT_EQ(o->state, c.state) << c.url;
    EXPECT_EQ(o->error, c.error) << c.url;
  }
}

TEST(LoginProfile, RoleAndSelfRegistrationFromClaims) {
  // Role names are matched by exact case, so "Admin" falls back to member, and admin wins over
  // viewer when both are present. Without the metadata entry a user counts as self-registered;
  // once it is there, "true" does and "TRUE" does not.
  struct Case {
    std::vector<std::string> roles;
    std::map<std::string, std::string> metadata;
    std::string role;
    bool self_registered;
  } cases[] = {
      {{"viewer", "admin"}, {}, "admin", true},
      {{"viewer"}, {{"self_registered", "false"}}, "viewer", false},
      {{"Admin"}, {{"self_registered", "TRUE"}}, "member", false},
      {{}, {{"other", "x"}}, "member", true},
      {{}, {{"self_registered", "true"}}, "member", true},
  };
  for (const auto& c : cases) {
    auth::UserInfo u;
    u.sub = "s";
    u.roles = c.roles;
    u.metadata = c.metadata;
    auto p = auth::login_profile(u);
    EXPECT_EQ(p.role, c.role);
    EXPECT_EQ(p.self_registered, c.self_registered);
    // The profile has no names or address here, so fixed names and an address derived from the sub
    // fill in.
    EXPECT_EQ(p.given_name, "Unknown");
    EXPECT_EQ(p.family_name, "User");
    EXPECT_EQ(p.email, auth::placeholder_email("s"));
  }
  // The address depends on the sub, so two users without an email do not share one. The top-level
  // domain .invalid is reserved and cannot belong to a real mailbox.
  EXPECT_NE(auth::placeholder_email("a"), auth::placeholder_email("b"));
  EXPECT_TRUE(auth::placeholder_email("a").ends_with(".invalid"));
}

}  // namespace
}  // namespace auth_test
