// Calls still waiting (on the provider or on the database) while the session is replaced or
// ended: the answer speaks for the session as it stands when it is given, never for the user
// who was signed in when the call began.
#include "auth/provisioning.h"
#include "commands/operator.h"
#include "commands/profile.h"
#include "fixture.h"
#include "support/session.h"

namespace auth_test {
namespace {

class ReplacedSessionTest : public AuthTest {
 protected:
  void TearDown() override {
    ::unsetenv("DEV_ACCOUNT_EMAILS");
    AuthTest::TearDown();
  }

  db::pg::Pool& pool() { return *state->app_db.pool; }

  // Signs in through the provider as a new account `login`; gives auth_login's {user, tenant}.
  json sign_in_as(const std::string& login) {
    account(login, {{"email", login + "@example.com"}, {"email_verified", true}, {"given_name", login}, {"family_name", "Doe"}});
    std::filesystem::remove(opened);  // a later sign-in must not read an earlier one's address
    shell::Reply r = login_as(login);
    EXPECT_TRUE(r.ok) << r.body;
    return r.ok ? json::parse(r.body) : json();
  }

  void expire_now() {
    auto& slot = auth::SessionSlot::instance();
    auto lock = slot.lock();
    ASSERT_TRUE(slot.session());
    slot.session()->expires_at = auth::unix_now();
  }

  // Waits until the provider has received `n` token requests since its last reset.
  bool token_requests_reach(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (requests()["token"].size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Nothing of `earlier` (its user id, tenant id or e-mail) appears in `body`.
  static void holds_nothing_of(const std::string& body, const json& earlier) {
    for (const std::string& part : {earlier["user"]["id"].get<std::string>(), earlier["tenant"]["id"].get<std::string>(),
                                    earlier["user"]["email"].get<std::string>()})
      EXPECT_EQ(body.find(part), std::string::npos) << part << " in " << body;
  }
};

// A's session check waits on the provider's renewal or on the database while A signs out and
// B signs in; its answer is B's, or signed out, and the stored session stays B's.
TEST_F(ReplacedSessionTest, ALateSessionAnswerHoldsNothingOfTheEarlierUser) {
  struct Case {
    const char* held;
    bool expired;  // the check renews at the provider; else it reads the user from the database
  } cases[] = {{"at the provider", true}, {"at the database", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    const std::string a = "ann" + std::to_string(n), b = "ben" + std::to_string(n);
    ++n;
    const json first = sign_in_as(a);
    ASSERT_TRUE(first.contains("user"));
    ASSERT_TRUE(provider()->reset());

    std::optional<db::pg::Transaction> blocker;
    if (c.expired) {
      expire_now();
      ASSERT_TRUE(provider()->token_fault(R"({"hold":"late"})"));
    } else {
      // The identity lock the session check's provisioning takes for A.
      auto tx = pool().begin();
      ASSERT_TRUE(tx);
      blocker.emplace(std::move(*tx));
      ASSERT_TRUE(blocker->exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                                db::pg::Params().add("identity:" + a)));
    }
    auto late = invoke("auth_get_session");
    ASSERT_TRUE(c.expired ? token_requests_reach(1) : someone_waits_for("advisory")) << "the check is not waiting";

    EXPECT_EQ(call("auth_logout").body, "null");
    const json second = sign_in_as(b);
    ASSERT_TRUE(second.contains("user"));
    // B's role as the database holds it, unlike A's.
    for (const char* sql : {"UPDATE users SET role = 'viewer' WHERE id = $1", "UPDATE user_tenants SET role = 'viewer' WHERE user_id = $1"})
      ASSERT_TRUE(pool().exec(sql, db::pg::Params().add(second["user"]["id"].get<std::string>())));

    if (c.expired)
      ASSERT_TRUE(provider()->release("late"));
    else
      ASSERT_TRUE(blocker->commit());
    ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
    shell::Reply r = late.get();
    ASSERT_TRUE(r.ok) << r.body;
    holds_nothing_of(r.body, first);
    if (r.body != "null") {
      json got = json::parse(r.body);
      EXPECT_EQ(got["user"]["id"], second["user"]["id"]);
      EXPECT_EQ(got["user"]["email"], b + "@example.com");
      EXPECT_EQ(got["user"]["role"], "viewer");
      EXPECT_EQ(got["tenant"]["id"], second["tenant"]["id"]);
    }
    EXPECT_EQ(auth::SessionSlot::instance().subject(), b);
    EXPECT_EQ(call("auth_logout").body, "null");
  }
}

// Tenant and operator commands whose guard let A in, still waiting on the database while the
// session changes: the guard looks the user up again, and an answer computed for A is not given.
TEST_F(ReplacedSessionTest, GuardedCommandsAnswerForTheSessionAsItStands) {
  commands::register_profile_commands(d);
  commands::register_dev_commands(d);
  auto provisioned = [&](const std::string& sub) {
    auth::UserInfo who;
    who.sub = sub;
    who.email = sub + "@example.com";
    who.email_verified = true;
    who.given_name = sub;
    who.family_name = "Doe";
    auto answer = auth::sync_identity_user(pool(), auth::login_profile(who));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text());
    return answer ? json::parse(codec::dump(*answer)) : json();
  };
  const json a = provisioned("cara"), b = provisioned("dan");
  ASSERT_TRUE(a.contains("user") && b.contains("user"));
  ::setenv("DEV_ACCOUNT_EMAILS", "cara@example.com", 1);

  struct Case {
    std::string command;
    std::string locked;  // the table the command waits on
    bool b_signs_in;     // else A only signs out
    std::string answer;  // "{b}": B's user record
  } cases[] = {
      // The guard itself waits on users, and looks again.
      {"get_current_user", "users", true, "{b}"},
      {"get_current_user", "users", false, "null"},
      // The guard let A in; the command then waits.
      {"get_current_tenant", "tenants", true, "\"Not authenticated\""},
      {"get_current_tenant", "tenants", false, "\"Not authenticated\""},
      {"dev_list_tenants", "tenants", true, "\"Not authenticated\""},
      {"dev_list_tenants", "tenants", false, "\"Not authenticated\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.b_signs_in ? ", then B signs in" : ", then signed out"));
    test_support::sign_in("cara", "cara@example.com", true);
    auto tx = pool().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("LOCK TABLE " + c.locked + " IN ACCESS EXCLUSIVE MODE"));
    auto late = invoke(c.command);
    ASSERT_TRUE(someone_waits_for("relation")) << "the command is not waiting";
    test_support::sign_out();
    if (c.b_signs_in) test_support::sign_in("dan", "dan@example.com", true);
    ASSERT_TRUE(tx->commit());
    ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
    shell::Reply r = late.get();
    holds_nothing_of(r.body, a);
    if (c.answer == "{b}") {
      ASSERT_TRUE(r.ok) << r.body;
      EXPECT_EQ(json::parse(r.body)["id"], b["user"]["id"]) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
    test_support::sign_out();
  }
  // Unchanged, the same calls answer for A.
  test_support::sign_in("cara", "cara@example.com", true);
  EXPECT_EQ(json::parse(call("get_current_user").body)["id"], a["user"]["id"]);
  EXPECT_EQ(json::parse(call("get_current_tenant").body)["id"], a["tenant"]["id"]);
  EXPECT_NE(call("dev_list_tenants").body.find(a["tenant"]["id"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace auth_test
