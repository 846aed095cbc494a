// The session commands and the background refresh against the real provider: renewal with
// its refresh token, refusals, the events the pages receive, and changes of the slot while a
// renewal is in flight.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "auth/idle.h"
#include "auth/refresh.h"
#include "../fixture.h"

// A suspend of the machine, as this binary's processes see it: the kernel moves CLOCK_BOOTTIME
// and CLOCK_REALTIME on by the time asleep and leaves CLOCK_MONOTONIC as it was. This binary's
// own clock_gettime (taking the C library's place for its code) adds `slept_ns` to those two.
namespace {
std::atomic<std::int64_t> slept_ns{0};
}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  if (::syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  if (id != CLOCK_BOOTTIME && id != CLOCK_REALTIME) return 0;
  const std::int64_t ns = std::int64_t{ts->tv_nsec} + slept_ns.load() % 1'000'000'000;
  ts->tv_sec += slept_ns.load() / 1'000'000'000 + ns / 1'000'000'000;
  ts->tv_nsec = ns % 1'000'000'000;
  return 0;
}

namespace auth_test {
namespace {

class SessionTest : public AuthTest {
 protected:
  void signed_in(const std::string& login) {
    account(login, {{"email", login + "@example.com"}, {"given_name", "Kay"}, {"family_name", "Doe"}});
    std::filesystem::remove(opened);  // a later sign-in must not read an earlier one's address
    shell::Reply r = login_as(login);
    ASSERT_TRUE(r.ok) << r.body;
    ASSERT_TRUE(provider()->reset());
    while (sub->next(0ms)) {
    }  // the sign-in's own event
  }
  // Moves the stored session's expiry to now + seconds.
  void expire_in(std::int64_t seconds) {
    auto& slot = auth::SessionSlot::instance();
    auto lock = slot.lock();
    ASSERT_TRUE(slot.session());
    slot.session()->expires_at = auth::unix_now() + seconds;
  }
  // auth_session_clock's answer to `args`, as a page reads it.
  json clock(std::string_view args) {
    auto f = test_support::invoke(d, "auth_session_clock", args);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    shell::Reply r = f.get();
    EXPECT_TRUE(r.ok) << r.body;
    return json::parse(r.body);
  }
  std::optional<auth::AuthSession> session() {
    auto& slot = auth::SessionSlot::instance();
    auto lock = slot.lock();
    return slot.session();
  }
  // The names of the events received so far.
  std::vector<std::string> events(std::chrono::milliseconds wait = 200ms) {
    std::vector<std::string> names;
    while (auto frame = sub->next(wait)) {
      EXPECT_NE(frame->find("\ndata: null\n"), std::string::npos) << *frame;
      names.push_back(frame->substr(7, frame->find('\n') - 7));
    }
    return names;
  }
  std::shared_ptr<shell::EventHub::Subscription> sub = app.events().subscribe();
};

TEST_F(SessionTest, FreshStartIsSignedOut) {
  EXPECT_EQ(call("auth_is_authenticated").body, "false");
  EXPECT_EQ(call("auth_get_session").body, "null");
  EXPECT_EQ(call("auth_logout").body, "null");
  EXPECT_TRUE(requests()["logout"].empty());
}

TEST_F(SessionTest, GetSessionRenewsAnExpiredSessionWithItsRefreshToken) {
  signed_in("kay");
  auto before = *session();
  expire_in(0);  // the current second counts as expired
  shell::Reply r = call("auth_get_session");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["user"]["email"], "kay@example.com");
  json token = requests()["token"];
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["body"], "grant_type=refresh_token&client_id=kv-desktop&refresh_token=" + *before.refresh_token);
  auto after = session();
  ASSERT_TRUE(after);
  EXPECT_NE(after->access_token, before.access_token);
  EXPECT_GT(after->expires_at, auth::unix_now() + 100);
}

TEST_F(SessionTest, GetSessionRenewalFailuresLeaveTheSessionAlone) {
  signed_in("lee");
  struct Case {
    std::string fault;
    std::string answer_prefix;
  } cases[] = {
      {R"({"mode":"status","status":400,"body":"{\"error\":\"invalid_grant\"}"})",
       R"("Token exchange failed: Token refresh failed: {\"error\":\"invalid_grant\"}")"},
      {R"({"mode":"body","body":"[]"})", "\"Token exchange failed: error decoding response body: "},
      {R"({"mode":"tokens","refresh_token":"r2"})", "\"No ID token in refresh response\""},
      {R"({"mode":"tokens","id_token":{"claims":{"sub":"lee"},"key":"foreign"}})",
       "\"Token validation failed: InvalidSignature\""},
  };
  expire_in(-10);
  auto before = *session();
  for (const auto& c : cases) {
    ASSERT_TRUE(provider()->token_fault(c.fault));
    std::string body = call("auth_get_session").body;
    EXPECT_EQ(body.rfind(c.answer_prefix, 0), 0u) << c.fault << " gave " << body;
    EXPECT_EQ(session()->access_token, before.access_token);
  }
}

TEST_F(SessionTest, ExpiredWithoutRefreshTokenIsNullButStillAuthenticated) {
  auth::UserInfo who;
  who.sub = "nobody";
  auth::SessionSlot::instance().store(auth::AuthSession::make({"a", "Bearer", 0, {}, {}}, who));
  EXPECT_EQ(call("auth_get_session").body, "null");
  EXPECT_EQ(call("auth_get_session").body, "null");
  EXPECT_EQ(call("auth_is_authenticated").body, "true");
}

TEST_F(SessionTest, LogoutWithAnUnreachableProviderStillSignsOut) {
  state->auth = std::make_shared<auth::AuthManager>(auth::AuthConfig::make("kv-desktop", "127.0.0.1:1", {}));
  auth::UserInfo who;
  who.sub = "x";
  auth::SessionSlot::instance().store(auth::AuthSession::make({"a", "Bearer", 3600, {"r"}, {}}, who));
  EXPECT_EQ(call("auth_logout").body, "null");
  EXPECT_EQ(call("auth_is_authenticated").body, "false");
}

// Every page hears of a sign-in and a sign-out here, and nothing of a sign-out with no session.
TEST_F(SessionTest, EverySignInAndSignOutTellsThePages) {
  account("nia", {{"email", "nia@example.com"}, {"given_name", "Nia"}, {"family_name", "Doe"}});
  shell::Reply r = login_as("nia");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-changed"});
  EXPECT_EQ(call("auth_logout").body, "null");
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-changed"});
  EXPECT_EQ(call("auth_logout").body, "null");
  EXPECT_EQ(events(), std::vector<std::string>{});
}

// The idle clock belongs to the session: any page's input restarts it, and the idle sign-out
// happens only once no page had input for the limit.
TEST_F(SessionTest, TheIdleSignOutWaitsForTheLastInputOfAnyPage) {
  json signed_out = clock("{}");
  EXPECT_TRUE(signed_out["idleMs"].is_null());
  EXPECT_EQ(signed_out["limitMs"], 600'000);
  EXPECT_EQ(call("auth_idle_logout").body, "false");
  const std::string launch = signed_out["launch"];
  EXPECT_EQ(launch.size(), 32u);
  EXPECT_EQ(launch.find_first_not_of("0123456789abcdef"), std::string::npos);

  signed_in("ola");
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(clock(R"({"input":false})")["idleMs"].get<std::int64_t>(), 300);
  json after_input = clock(R"({"input":true})");
  EXPECT_LT(after_input["idleMs"].get<std::int64_t>(), 300);
  EXPECT_EQ(after_input["launch"], launch);
  EXPECT_EQ(call("auth_idle_logout").body, "false");
  EXPECT_TRUE(session());
  EXPECT_EQ(events(), std::vector<std::string>{});

  ::setenv("KESTRELVANE_IDLE_LIMIT_SECONDS", "1", 1);
  EXPECT_EQ(clock("{}")["limitMs"], 1'000);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(call("auth_idle_logout").body, "true");
  EXPECT_FALSE(session());
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-changed"});
  EXPECT_EQ(call("auth_idle_logout").body, "false");
  EXPECT_TRUE(clock("{}")["idleMs"].is_null());
  ::unsetenv("KESTRELVANE_IDLE_LIMIT_SECONDS");
}

// The time the machine slept counts as time without input, and an input that a page reports
// late (its report held over the sleep) counts when it happened, never later than the report
// and never earlier than the limit before it.
TEST_F(SessionTest, TheIdleClockCountsTheTimeTheMachineSlept) {
  constexpr std::int64_t kLimitMs = 60'000, kSlack = 10'000;
  constexpr std::int64_t kHours2 = 2 * 3'600'000;
  const struct Case {
    const char* what;
    std::int64_t slept_ms;
    std::vector<std::string> reports;  // auth_session_clock's arguments after waking
    std::int64_t idle_from;            // the session's idle time after them, at least
    std::int64_t idle_below;           // and less than
    bool signed_out;                   // by auth_idle_logout
  } cases[] = {
      {"a sleep past the limit", kHours2, {}, kHours2, kHours2 + kSlack, true},
      {"a sleep short of the limit", 30'000, {}, 30'000, 30'000 + kSlack, false},
      {"an input held over a sleep past the limit", kHours2, {R"({"input":true,"inputAgeMs":7200000})"}, kLimitMs,
       kHours2, true},
      {"an input held over a sleep, made inside the limit", kHours2, {R"({"input":true,"inputAgeMs":20000})"}, 20'000,
       20'000 + kSlack, false},
      {"an input of no age given", kHours2, {R"({"input":true})"}, 0, kSlack, false},
      {"an input said to be in the future", kHours2, {R"({"input":true,"inputAgeMs":-50000})"}, 0, kSlack, false},
      {"an older input reported after a newer one", kHours2,
       {R"({"input":true,"inputAgeMs":0})", R"({"input":true,"inputAgeMs":50000})"}, 0, kSlack, false},
  };
  ::setenv("KESTRELVANE_IDLE_LIMIT_SECONDS", "60", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slept_ns = 0;
    signed_in("sam");
    slept_ns = c.slept_ms * 1'000'000;
    for (const auto& args : c.reports) clock(args);
    const std::int64_t idle = clock("{}")["idleMs"].get<std::int64_t>();
    EXPECT_GE(idle, c.idle_from);
    EXPECT_LT(idle, c.idle_below);
    EXPECT_EQ(call("auth_idle_logout").body, c.signed_out ? "true" : "false");
    EXPECT_EQ(session().has_value(), !c.signed_out);
    EXPECT_EQ(events(), c.signed_out ? std::vector<std::string>{"auth:session-changed"} : std::vector<std::string>{});
    slept_ns = 0;
    call("auth_logout");
    events();
  }

  // An age that is not a whole number is refused and records nothing.
  signed_in("sam");
  slept_ns = kHours2 * 1'000'000;
  auto f = test_support::invoke(d, "auth_session_clock", R"({"input":true,"inputAgeMs":"soon"})");
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  shell::Reply refused = f.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.body.find("inputAgeMs"), std::string::npos) << refused.body;
  EXPECT_GE(clock("{}")["idleMs"].get<std::int64_t>(), kHours2);
  slept_ns = 0;
  ::unsetenv("KESTRELVANE_IDLE_LIMIT_SECONDS");
}

// A refused idle limit is said by the sign-in, and the limit stays the default.
TEST_F(SessionTest, AnIdleLimitThatIsNotSecondsIsRefusedBySignIn) {
  for (const char* bad : {"abc", "0", "86401", "1.5", "-5"}) {
    ::setenv("KESTRELVANE_IDLE_LIMIT_SECONDS", bad, 1);
    EXPECT_EQ(call("auth_login").body,
              std::string("\"OAuth flow failed: KESTRELVANE_IDLE_LIMIT_SECONDS must be a whole number of seconds from 1 to 86400, not \\\"") +
                  bad + "\\\"\"");
    EXPECT_EQ(auth::idle_limit_from_env().ms, 600'000);
  }
  ::setenv("KESTRELVANE_IDLE_LIMIT_SECONDS", "45", 1);
  EXPECT_EQ(auth::idle_limit_from_env().ms, 45'000);
  EXPECT_EQ(auth::idle_limit_from_env().error, "");
  ::unsetenv("KESTRELVANE_IDLE_LIMIT_SECONDS");
  EXPECT_FALSE(session());
}

TEST_F(SessionTest, RefreshPassRenewsWithinTheMarginOnly) {
  signed_in("mo");
  expire_in(301);
  auth::refresh_session_once(app, config());
  EXPECT_TRUE(requests()["token"].empty());
  EXPECT_TRUE(events().empty());

  expire_in(300);
  auto before = *session();
  auth::refresh_session_once(app, config());
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-refreshed"});
  json token = requests()["token"];
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["body"], "grant_type=refresh_token&client_id=kv-desktop&refresh_token=" + *before.refresh_token);
  auto after = session();
  ASSERT_TRUE(after);
  EXPECT_NE(after->access_token, before.access_token);
  EXPECT_EQ(after->claims.email, "mo@example.com");

  // Asleep past expiry: renewed at the next pass; an answer without tokens of identity keeps the claims.
  expire_in(-1000);
  ASSERT_TRUE(provider()->token_fault(R"({"mode":"tokens","expires_in":3600})"));
  auth::refresh_session_once(app, config());
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-refreshed"});
  after = session();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->access_token, "crafted-access");
  EXPECT_FALSE(after->refresh_token);
  EXPECT_FALSE(after->id_token);
  EXPECT_EQ(after->claims.email, "mo@example.com");

  // Without a refresh token the session ends once it is within the margin.
  expire_in(200);
  auth::refresh_session_once(app, config());
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-expired"});
  EXPECT_FALSE(session());
}

TEST_F(SessionTest, ARefusedRefreshEndsTheSession) {
  signed_in("ned");
  expire_in(10);
  ASSERT_TRUE(provider()->token_fault(R"({"mode":"status","status":400,"body":"{\"error\":\"invalid_grant\"}"})"));
  auth::refresh_session_once(app, config());
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-expired"});
  EXPECT_FALSE(session());
  EXPECT_EQ(call("auth_is_authenticated").body, "false");
}

// Callers that find the session expired while its renewal is on its way wait for that one
// request to the provider and all get its answer.
TEST_F(SessionTest, CallersOfOneRenewalShareItsRequest) {
  signed_in("uma");
  expire_in(0);
  ASSERT_TRUE(provider()->token_fault(R"({"delay_ms":1500})"));  // the provider's own answer, late
  std::vector<std::future<shell::Reply>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(invoke("auth_get_session"));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    auto r = c.get();
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(json::parse(r.body)["user"]["email"], "uma@example.com");
  }
  EXPECT_EQ(requests()["token"].size(), 1u);
  ASSERT_TRUE(session());
  EXPECT_GT(session()->expires_at, auth::unix_now());
}

// The renewal pass and a session check that renew at once share one request to the provider,
// whichever of them asks first.
TEST_F(SessionTest, TheRenewalPassSharesARenewalInFlight) {
  const bool pass_first[] = {false, true};
  int n = 0;
  for (bool pass_asks_first : pass_first) {
    SCOPED_TRACE(pass_asks_first ? "the pass asks first" : "the session check asks first");
    const std::string login = "vic" + std::to_string(n++);
    signed_in(login);
    expire_in(0);
    // Held until released; its session lies outside the pass's margin, so a pass that reads
    // the session only after the store has nothing to renew.
    json answer = {{"hold", "shared"}, {"mode", "tokens"}, {"expires_in", 3600}, {"refresh_token", "rotated"},
                   {"id_token", {{"claims", {{"sub", login}, {"email", login + "@example.com"}}}}}};
    ASSERT_TRUE(provider()->token_fault(answer.dump()));
    std::future<shell::Reply> check;
    std::jthread pass;
    auto start_pass = [&] { pass = std::jthread([&] { auth::refresh_session_once(app, config()); }); };
    if (pass_asks_first) start_pass();
    else check = invoke("auth_get_session");
    for (int i = 0; i < 400 && requests()["token"].empty(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(requests()["token"].size(), 1u);
    if (pass_asks_first) check = invoke("auth_get_session");
    else start_pass();
    // Whether the second one reached the renewal before the answer or after its store, it sends nothing.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(provider()->release("shared"));
    pass.join();
    ASSERT_EQ(check.wait_for(60s), std::future_status::ready);
    shell::Reply r = check.get();
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(json::parse(r.body)["user"]["email"], login + "@example.com");
    EXPECT_EQ(requests()["token"].size(), 1u);
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->refresh_token, "rotated");
    for (const auto& e : events()) EXPECT_NE(e, "auth:session-expired");
  }
}

// A renewal is shared until it is stored: a caller that read the old refresh token takes the
// held answer, and once the renewed session is stored, the old token is never sent again.
TEST_F(SessionTest, ARotatedRefreshTokenIsNeverSentAgain) {
  signed_in("wyn");
  expire_in(0);
  auto& slot = auth::SessionSlot::instance();
  std::string token;
  std::uint64_t generation = 0;
  {
    auto lock = slot.lock();
    token = *slot.session()->refresh_token;
    generation = slot.generation();
  }
  {
    auto first = auth::shared_renewal(config(), token, generation);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->get()) << first->get().error().text();
    // Answered but not yet stored: a caller with the same token shares the answer.
    auto second = auth::shared_renewal(config(), token, generation);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->get());
    EXPECT_EQ(second->get()->access_token, first->get()->access_token);
    EXPECT_EQ(requests()["token"].size(), 1u);
    // The holder stores the renewed session, then lets go.
    auto tokens = *first->get();
    EXPECT_TRUE(slot.store_if_unchanged(generation, auth::AuthSession::make(tokens, session()->claims)));
  }
  // A caller that read the session before that store is told to read it again.
  EXPECT_FALSE(auth::shared_renewal(config(), token, generation));
  EXPECT_EQ(requests()["token"].size(), 1u);
  shell::Reply r = call("auth_get_session");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["user"]["email"], "wyn@example.com");
  EXPECT_EQ(requests()["token"].size(), 1u);
}

// The session check stores the renewed session before it lets the renewal go: a second check
// that reads the old refresh token while the first one's store is held back shares that renewal
// and sends nothing to the provider.
TEST_F(SessionTest, ACheckArrivingBeforeTheRenewedSessionIsStoredSendsNothing) {
  signed_in("xan");
  const std::string old_token = *session()->refresh_token;
  expire_in(0);
  std::promise<void> entered, go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> stores{0};
  const std::function<void()> hold = [&] {
    if (stores.fetch_add(1) != 0) return;
    entered.set_value();
    released.wait_for(60s);
  };
  auth::set_renewal_store_hook(&hold);
  std::future<shell::Reply> first = invoke("auth_get_session");
  // Lets the first check go and waits for it before the hook's captures end, whatever happens.
  struct Release {
    std::promise<void>& go;
    std::future<shell::Reply>& first;
    ~Release() {
      go.set_value();
      first.wait_for(60s);
      auth::set_renewal_store_hook(nullptr);
    }
  } release{go, first};
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready) << "the first check did not store";

  std::future<shell::Reply> second = invoke("auth_get_session");
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  json token = requests()["token"];
  ASSERT_EQ(token.size(), 1u) << "the old refresh token was sent again: " << token.dump();
  EXPECT_EQ(token[0]["body"], "grant_type=refresh_token&client_id=kv-desktop&refresh_token=" + old_token);
  shell::Reply r = second.get();
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["user"]["email"], "xan@example.com");
}

// Sixteen callers on tokens of one second, for a minute: fifteen session checks and the renewal
// pass. Every renewal sends a token the provider has not seen before, and nobody is signed out
// or refused by the provider. A check the identity lane turns away (its 16 places are freed only
// after each answer, so a loaded machine can fill them) is counted apart: it never reached the
// provider.
TEST_F(SessionTest, ManyCallersOnShortTokensNeverReuseARefreshToken) {
  test_support::OidcOptions options;
  options.access_token_ttl = 1;
  auto started = test_support::OidcProvider::start(options);
  ASSERT_TRUE(started) << started.error().text;
  auto& quick = **started;
  // The fixture's provider again at the end, however the test ends.
  struct Restore {
    ~Restore() {
      ::setenv("SSL_CERT_FILE", provider()->ca_file().c_str(), 1);
      ::setenv("AUTH0_DOMAIN", provider()->domain().c_str(), 1);
      ::setenv("KESTRELVANE_CALLBACK_PORT", std::to_string(provider()->callback_port()).c_str(), 1);
    }
  } restore;
  ::setenv("SSL_CERT_FILE", quick.ca_file().c_str(), 1);
  ::setenv("AUTH0_DOMAIN", quick.domain().c_str(), 1);
  ::setenv("KESTRELVANE_CALLBACK_PORT", std::to_string(quick.callback_port()).c_str(), 1);
  state->auth = std::make_shared<auth::AuthManager>(auth::AuthConfig::from_env());
  ASSERT_TRUE(quick.add_account("zed", "pw-zed", R"({"email":"zed@example.com"})"));
  {
    auto reply = invoke("auth_login");
    auto callback = quick.sign_in(wait_opened(), "zed", "pw-zed");
    ASSERT_TRUE(callback) << callback.error().text;
    EXPECT_EQ(test_support::http_get_status(*callback), 200);
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    auto r = reply.get();
    ASSERT_TRUE(r.ok) << r.body;
  }
  ASSERT_TRUE(quick.reset());

  const auto until = std::chrono::steady_clock::now() + 60s;
  std::mutex m;
  std::vector<std::string> refused;
  std::atomic<int> answered{0}, busy{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 15; ++i)
    callers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto f = invoke("auth_get_session");
        if (f.wait_for(60s) != std::future_status::ready) {
          std::lock_guard l(m);
          refused.push_back("no answer within 60 s");
          return;
        }
        auto r = f.get();
        if (!r.ok && r.body.find("Too many sign-in requests are running") != std::string::npos) {
          ++busy;
          std::this_thread::sleep_for(20ms);
          continue;
        }
        ++answered;
        if (!r.ok || r.body == "null") {
          std::lock_guard l(m);
          refused.push_back(r.body);
        }
      }
    });
  std::thread pass([&] {
    while (std::chrono::steady_clock::now() < until) {
      auth::refresh_session_once(app, config());
      std::this_thread::sleep_for(250ms);
    }
  });
  for (auto& t : callers) t.join();
  pass.join();

  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
  EXPECT_GT(answered.load(), 16) << busy.load() << " turned away by the lane";
  EXPECT_TRUE(session()) << "signed out";
  for (const auto& e : events()) EXPECT_NE(e, "auth:session-expired");
  auto seen = quick.requests();
  ASSERT_TRUE(seen);
  std::set<std::string> sent;
  std::size_t renewals = 0;
  const json log = json::parse(*seen);
  for (const auto& request : log["token"]) {
    const std::string body = request["body"];
    auto at = body.find("refresh_token=");
    if (at == std::string::npos) continue;
    ++renewals;
    EXPECT_TRUE(sent.insert(body.substr(at)).second) << "sent again: " << body;
  }
  EXPECT_GT(renewals, 10u);
}

// A renewal's ID token must name the same identity: another subject, another issuer or a
// token the provider did not sign ends the session instead of taking it over.
TEST_F(SessionTest, ARenewalForAnotherIdentityEndsTheSession) {
  const json faults[] = {
      {{"claims", {{"sub", "someone-else"}, {"email", "eve@example.com"}}}},
      {{"claims", {{"iss", "https://elsewhere.example"}}}},
      {{"claims", json::object()}, {"key", "foreign"}},
  };
  int n = 0;
  for (const auto& id_token : faults) {
    signed_in("pia" + std::to_string(n++));
    const std::string sub = session()->claims.sub;
    json fault = {{"mode", "tokens"}, {"id_token", id_token}};
    if (!id_token["claims"].contains("sub")) fault["id_token"]["claims"]["sub"] = sub;
    expire_in(10);
    ASSERT_TRUE(provider()->token_fault(fault.dump()));
    auth::refresh_session_once(app, config());
    EXPECT_EQ(events(), std::vector<std::string>{"auth:session-expired"}) << fault.dump();
    EXPECT_FALSE(session()) << fault.dump();
  }
  // So does the renewal of an expired session that auth_get_session makes.
  signed_in("pia" + std::to_string(n++));
  expire_in(0);
  ASSERT_TRUE(provider()->token_fault(
      json{{"mode", "tokens"}, {"id_token", {{"claims", {{"sub", "someone-else"}, {"email", "eve@example.com"}}}}}}.dump()));
  EXPECT_EQ(call("auth_get_session").body, "\"Token validation failed: InvalidSubject\"");
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-expired"});
  EXPECT_FALSE(session());

  // The slot itself refuses a renewal for another subject, whoever computed it.
  signed_in("pia" + std::to_string(n));
  auto& slot = auth::SessionSlot::instance();
  std::uint64_t generation = 0;
  {
    auto lock = slot.lock();
    generation = slot.generation();
  }
  auth::UserInfo other;
  other.sub = "someone-else";
  EXPECT_FALSE(slot.store_if_unchanged(generation, auth::AuthSession::make({"x", "Bearer", 60, {}, {}}, other)));
  EXPECT_FALSE(session());
}

// A sign-in stored while a renewal is in flight is neither replaced nor emptied by it.
TEST_F(SessionTest, ChangesDuringARenewalStand) {
  signed_in("ola");
  expire_in(10);
  ASSERT_TRUE(provider()->token_fault(R"({"mode":"status","status":400,"body":"no","delay_ms":1500})"));
  std::thread pass([&] { auth::refresh_session_once(app, config()); });
  std::this_thread::sleep_for(500ms);
  auth::UserInfo newer;
  newer.sub = "newer";
  auth::SessionSlot::instance().store(auth::AuthSession::make({"newer-access", "Bearer", 3600, {}, {}}, newer));
  pass.join();
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->access_token, "newer-access");

  // And a sign-out during a successful renewal stays in force.
  expire_in(10);
  auto& slot = auth::SessionSlot::instance();
  {
    auto lock = slot.lock();
    slot.session()->refresh_token = "whatever";
  }
  ASSERT_TRUE(provider()->token_fault(R"({"mode":"tokens","delay_ms":1500})"));
  std::thread pass2([&] { auth::refresh_session_once(app, config()); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(call("auth_logout").body, "null");
  pass2.join();
  // Only the sign-out's own event: the renewal tells nothing.
  EXPECT_EQ(events(), std::vector<std::string>{"auth:session-changed"});
  EXPECT_FALSE(session());
}

TEST_F(SessionTest, TheTaskRunsItsFirstPassAfterThirtySeconds) {
  signed_in("pia");
  expire_in(100);
  // Read before the task starts, so the floor holds however late this thread runs again.
  auto start = std::chrono::steady_clock::now();
  auth::start_session_refresh_task(app, state->auth, state->app_db);
  auto frame = sub->next(45s);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 29), "event: auth:session-refreshed");
  EXPECT_GE(waited, 30s);
  EXPECT_GT(session()->expires_at, auth::unix_now() + 100);
}

}  // namespace
}  // namespace auth_test
