// The current-user and operator guards against the real session slot and a real database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>

#include "auth/guard.h"
#include "db/app_db/users_fixture.h"
#include "support/session.h"

namespace {

using namespace users_fixture;
using namespace std::chrono_literals;
using core::UserRole;

using test_support::sign_in;
using test_support::sign_out;

// An empty optional removes the variable, while an empty string sets it to nothing; the matching
// test covers both cases.
void set_operators(std::optional<const char*> list) {
  if (list)
    ::setenv("DEV_ACCOUNT_EMAILS", *list, 1);
  else
    ::unsetenv("DEV_ACCOUNT_EMAILS");
}

class GuardTest : public RowsTest {
 protected:
  // The session slot and the environment belong to the whole process and outlive the fixture, so
  // whatever is left here would leak into the next test.
  void TearDown() override {
    sign_out();
    set_operators(std::nullopt);
  }
  const db::app_db::AppDatabase& app() { return shared_db().app; }
};

TEST_F(GuardTest, SignedOutIsNotAuthenticatedEverywhere) {
  sign_out();
  // Runs without and with an operator list: being signed out has to be reported before the list
  // plays any part, so the answer is never "Access denied".
  for (auto list : {std::optional<const char*>{}, std::optional<const char*>{"ops@example.test"}}) {
    set_operators(list);
    EXPECT_EQ(guard::load_session_user(app()).error().text, "Not authenticated");
    EXPECT_EQ(guard::require_dev_account().error().text, "Not authenticated");
  }
}

TEST_F(GuardTest, OnlyAnActiveMappedUserPasses) {
  auto tenant = add_tenant();
  auto active = add_user({.tenant_id = tenant});
  auto inactive = add_user({.tenant_id = tenant, .is_active = false});
  auto unset = add_user({.tenant_id = tenant, .is_active = std::nullopt});  // NULL reads as active
  // The tenant's id is part of each subject, which keeps these mappings apart from those of other
  // tests using the shared database.
  const std::string p = "auth0|" + tenant + "|";
  add_mapping(p + "active", "user", active);
  add_mapping(p + "inactive", "user", inactive);
  add_mapping(p + "unset", "user", unset);
  // The mapping exists but no user row has this id, so finding a mapping is not enough to pass.
  add_mapping(p + "deleted", "user", "user-row-that-was-deleted");
  // Points at the active user, so only the mapping's kind can be the reason for the refusal.
  add_mapping(p + "org", "org", active);

  struct Case {
    const char* subject;
    std::optional<std::string> user_id;  // nothing: "Not authenticated"
  } cases[] = {
      {"active", active}, {"inactive", std::nullopt}, {"unset", unset},
      {"deleted", std::nullopt}, {"org", std::nullopt}, {"unmapped", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    sign_in(p + c.subject, "someone@example.test", true);
    // A call through a function pointer cannot use default arguments, which is why the purpose is
    // passed explicitly here and left out in the direct calls elsewhere.
    for (auto* load : {&guard::load_session_user}) {
      auto who = load(app(), guard::For::PageTenant);
      if (c.user_id) {
        ASSERT_TRUE(who) << who.error().text;
        EXPECT_EQ(who->user_id, *c.user_id);
        EXPECT_EQ(who->tenant_id, tenant);
      } else {
        ASSERT_FALSE(who);
        EXPECT_EQ(who.error().text, "Not authenticated");
      }
    }
  }
}

TEST_F(GuardTest, TenantAndRoleFollowTheCurrentTenant) {
  auto first = add_tenant("First");
  auto second = add_tenant("Second");
  auto user = add_user({.tenant_id = first, .role = "admin"});
  // The membership's role differs from the user's own, so the result shows which of the two was
  // used.
  add_member(user, second, "viewer");
  add_mapping("auth0|" + user, "user", user);
  sign_in("auth0|" + user);

  auto before = guard::load_session_user(app());
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(before->tenant_id, first);
  EXPECT_EQ(before->role, UserRole::Admin);  // no membership in First: the user's own role

  // Only the row changes; the session stays as it was. The second call therefore has to read
  // tenant and role from the database again, and the viewer membership in Second then wins over
  // the user's own admin role.
  exec("UPDATE users SET tenant_id = $1 WHERE id = $2", db::pg::Params().add(second).add(user));
  auto after = guard::load_session_user(app());
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->tenant_id, second);
  EXPECT_EQ(after->role, UserRole::Viewer);
}

// Called again within one check, a user guard answers the user it read first only while the
// session is the one it was read for: ended, or another user's, it is signed out.
TEST_F(GuardTest, TheUserReadFirstHoldsOnlyForItsSession) {
  auto tenant = add_tenant();
  auto first = add_user({.tenant_id = tenant});
  auto other = add_user({.tenant_id = tenant});
  // Both users are active and mapped, so either would pass in a fresh check. The refusal in the
  // second case can only come from the change of session.
  add_mapping("auth0|" + first, "user", first);
  add_mapping("auth0|" + other, "user", other);
  struct Case {
    const char* what;
    std::optional<std::string> then;  // the subject signed in after the sign-out, if any
  } cases[] = {{"signed out", std::nullopt}, {"another user signed in", "auth0|" + other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sign_in("auth0|" + first);
    // Lives to the end of the iteration and so spans both reads with the session change between
    // them. Each case gets a new one, which keeps the first case's user out of the second.
    guard::AnswerCheck check(guard::AnswerCheck::Kind::Reads);
    auto read = guard::load_session_user(app());
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->user_id, first);
    sign_out();
    if (c.then) sign_in(*c.then);
    auto again = guard::load_session_user(app());
    // Folds both outcomes into one string, so a wrongly admitted user is named in the failure
    // message.
    EXPECT_EQ(again ? "user " + again->user_id : again.error().text, "Not authenticated");
  }
}

// An outage is not a sign-out: the user guards answer with the database's text.
TEST_F(GuardTest, LostDatabaseAnswersDatabaseError) {
  auto& server = test_support::PgServer::get();
  auto url = server.create_database("guard_gone");
  auto gone = db::app_db::init_app_database(url);
  ASSERT_TRUE(gone) << gone.error().text();
  // Dropped only after the set-up succeeded, so the guards get a properly opened handle whose
  // database has since gone.
  server.drop_database(url);
  sign_in("auth0|anyone");
  for (auto* load : {&guard::load_session_user}) {
    const auto text = load(*gone, guard::For::PageTenant).error().text;
    EXPECT_TRUE(text.starts_with("Database error: ")) << text;
    // The prefix alone is not enough: the database's own text has to follow it.
    EXPECT_NE(text, "Database error: ");
  }
  EXPECT_TRUE(guard::load_session_admin(*gone, "Admins only").error().text.starts_with("Database error: "));
  sign_out();
  EXPECT_EQ(guard::load_session_user(*gone).error().text, "Not authenticated");  // no session: no lookup
}

TEST_F(GuardTest, SessionIsNotLockedWhileTheDatabaseIsSlow) {
  auto tenant = add_tenant();
  auto user = add_user({.tenant_id = tenant});
  add_mapping("auth0|slow-" + user, "user", user);
  sign_in("auth0|slow-" + user);

  auto blocker = pool().begin();
  ASSERT_TRUE(blocker);
  // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so the guard stalls at the users table
  // until the blocker commits.
  ASSERT_TRUE(blocker->exec("LOCK TABLE users IN ACCESS EXCLUSIVE MODE"));
  auto who = std::async(std::launch::async, [&] { return guard::load_session_user(app()); });
  ASSERT_EQ(who.wait_for(300ms), std::future_status::timeout) << "the guard should be waiting on the users table";

  // Takes the session lock and releases it at once. If the guard held it during its query, this
  // thread could not finish within 2 s, because the commit that frees the guard comes only after
  // the check.
  auto other = std::async(std::launch::async, [] { auto lock = auth::SessionSlot::instance().lock(); });
  EXPECT_EQ(other.wait_for(2s), std::future_status::ready) << "the session lock is held across a database call";

  // Has to come before the get() below, which would otherwise wait for a guard that is still
  // blocked.
  ASSERT_TRUE(blocker->commit());
  auto result = who.get();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->user_id, user);
}

TEST_F(GuardTest, OperatorListMatching) {
  // The rows fix these rules: list entries are trimmed of spaces and tabs, empty entries are
  // skipped, and case is ignored, for Å and å too. The session's e-mail is not trimmed, so a blank
  // at either end refuses it, and an admitted one comes back in its own spelling. An unknown
  // verification counts as unverified. An empty e-mail does not match the empty entry after a
  // trailing comma. A session without an e-mail gets its own error text.
  struct Case {
    std::optional<const char*> list;
    std::optional<std::string> email;
    std::optional<bool> verified;
    const char* expected;  // the admitted e-mail, or the error text
    bool admitted;
  } cases[] = {
      {"ops@example.test", "ops@example.test", true, "ops@example.test", true},
      {"ops@example.test", "Ops@Example.TEST", true, "Ops@Example.TEST", true},
      {" Ops@Example.test ,\tlead@example.test ", "lead@example.test", true, "lead@example.test", true},
      {",,ops@example.test,,", "ops@example.test", true, "ops@example.test", true},
      {"ÅSA@example.test", "åsa@EXAMPLE.test", true, "åsa@EXAMPLE.test", true},
      {"ops@example.test", " ops@example.test", true, "Access denied: Dev account required", false},
      {"ops@example.test", "ops@example.test ", true, "Access denied: Dev account required", false},
      {"ops@example.test", "ops@example.test", false, "Access denied: Dev account required", false},
      {"ops@example.test", "ops@example.test", std::nullopt, "Access denied: Dev account required", false},
      {"ops@example.test", "other@example.test", true, "Access denied: Dev account required", false},
      {"ops@example.test,", "", true, "Access denied: Dev account required", false},
      {std::nullopt, "ops@example.test", true, "Access denied: Dev account required", false},
      {"", "ops@example.test", true, "Access denied: Dev account required", false},
      {"ops@example.test", std::nullopt, true, "No email in session", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list.value_or("(unset)")) + " <- " + c.email.value_or("(none)"));
    set_operators(c.list);
    sign_in("auth0|operator", c.email, c.verified);
    auto r = guard::require_dev_account();
    // Checked before the text, so an admitted e-mail and an error message cannot be mistaken for
    // each other in the comparison that follows.
    ASSERT_EQ(r.has_value(), c.admitted) << (r ? *r : r.error().text);
    EXPECT_EQ(r ? *r : r.error().text, c.expected);
  }
}

}  // namespace
