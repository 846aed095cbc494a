// Who may run the operator commands: signed out, no e-mail, an unverified operator address,
// a plain administrator and an address that only looks like an operator's are refused with
// the guard's text before any statement runs; dev_check_access answers true or false only.
#include "core/uuid.h"
#include "fixture.h"

namespace dev_test {
namespace {

struct Call {
  std::string name;
  json args;
};

// Every operator command with well-formed arguments; `firm` names the tenant it would create.
std::vector<Call> all_calls(const std::string& firm) {
  return {
      {"dev_create_tenant", {{"request", {{"name", firm}}}}},
      {"dev_update_tenant", {{"request", {{"tenant_id", "t"}, {"name", "x"}}}}},
      {"dev_get_tenant", {{"tenantId", "t"}}},
      {"dev_create_user",
       {{"request", {{"email", "e@x.test"}, {"first_name", "A"}, {"last_name", "B"}, {"role", "member"}, {"tenant_id", "t"}}}}},
      {"dev_update_user", {{"request", {{"user_id", "u"}, {"role", "admin"}}}}},
      {"dev_get_user", {{"userId", "u"}}},
      {"dev_list_tenants", json::object()},
      {"dev_list_users", {{"limit", 20}, {"offset", 0}, {"search", "a"}}},
      {"dev_get_tenant_users", {{"tenantId", "t"}}},
      {"dev_list_tenant_invitations", {{"tenantId", "t"}}},
      {"dev_send_invitation", {{"tenantId", "t"}, {"email", "e@x.test"}, {"role", "member"}}},
      {"dev_cancel_invitation", {{"invitationId", "i"}}},
  };
}

class AccessTest : public DevTest {
 protected:
  // The same commands over a database that is gone: any statement would answer "Database error".
  void SetUp() override {
    DevTest::SetUp();
    auto& server = test_support::PgServer::get();
    auto url = server.create_database("dev_gone");
    auto gone_db = db::app_db::init_app_database(url);
    ASSERT_TRUE(gone_db) << gone_db.error().text();
    server.drop_database(url);
    gone_state = std::make_shared<AppState>();
    gone_state->app_db = *gone_db;
    gone_app.manage(gone_state);
    commands::register_dev_commands(gone);
  }
  Answer call_gone(const Call& c) {
    auto r = gone.call(c.name, c.args.dump());
    return {r.ok, json::parse(r.body)};
  }
  bool check_access() { return ok("dev_check_access").get<bool>(); }

  std::shared_ptr<AppState> gone_state;
  shell::App gone_app{2};
  shell::Dispatcher gone{gone_app};
};

TEST_F(AccessTest, EveryoneButAVerifiedOperatorIsRefusedBeforeAnyStatement) {
  struct Identity {
    const char* what;
    std::function<void()> sign_in;
    std::string refusal;
  } identities[] = {
      {"signed out", [] { test_support::sign_out(); }, "Not authenticated"},
      {"no e-mail", [this] { test_support::sign_in(operator_.sub); }, "No email in session"},
      {"unverified operator", [this] { sign_in(operator_, false); }, "Access denied: Dev account required"},
      {"plain administrator", [this] { sign_in(admin); }, "Access denied: Dev account required"},
      {"operator address with a blank", [this] { test_support::sign_in(operator_.sub, " " + operator_.email, true); },
       "Access denied: Dev account required"},
  };
  // On the gone database any statement would answer "Database error"; on the live one a
  // statement that slipped through would leave the new firm behind.
  const std::string firm = "New Firm " + core::random_uuid();
  for (const auto& who : identities) {
    SCOPED_TRACE(who.what);
    who.sign_in();
    EXPECT_FALSE(check_access());
    for (const auto& c : all_calls(firm)) {
      auto gone_answer = call_gone(c);
      ASSERT_FALSE(gone_answer.ok) << c.name;
      EXPECT_EQ(gone_answer.body, who.refusal) << c.name;
      auto live_answer = call(c.name, c.args);
      ASSERT_FALSE(live_answer.ok) << c.name;
      EXPECT_EQ(live_answer.body, who.refusal) << c.name;
    }
  }
  EXPECT_EQ(value("SELECT count(*) FROM tenants WHERE name = $1", db::pg::Params().add(firm)), "0");
}

TEST_F(AccessTest, OperatorListIsReadAtEveryCallAndComparedWithoutCase) {
  test_support::sign_in(operator_.sub, "SECOND@ops.TEST", true);
  EXPECT_TRUE(check_access());
  ::setenv("DEV_ACCOUNT_EMAILS", "", 1);
  EXPECT_FALSE(check_access());
  EXPECT_EQ(error("dev_get_tenant", {{"tenantId", home}}), "Access denied: Dev account required");
  ::unsetenv("DEV_ACCOUNT_EMAILS");
  EXPECT_FALSE(check_access());
  ::setenv("DEV_ACCOUNT_EMAILS", "second@ops.test", 1);
  EXPECT_TRUE(check_access());
  EXPECT_EQ(ok("dev_get_tenant", {{"tenantId", home}})["name"], "Operations");
}

TEST_F(AccessTest, ArgumentErrorsComeBeforeTheGuard) {
  test_support::sign_out();
  EXPECT_EQ(error("dev_get_user"), "invalid args `userId` for command `dev_get_user`: command dev_get_user missing required key userId");
  EXPECT_EQ(error("dev_create_tenant", {{"request", {{"name", nullptr}}}}),
            "invalid args `request` for command `dev_create_tenant`: invalid type: null, expected a string");
  EXPECT_EQ(error("dev_create_user", {{"request", {{"email", "e"}, {"first_name", "A"}, {"last_name", "B"}, {"role", "r"}}}}),
            "invalid args `request` for command `dev_create_user`: missing field `tenant_id`");
  EXPECT_EQ(error("dev_update_tenant", {{"request", 5}}),
            "invalid args `request` for command `dev_update_tenant`: invalid type: integer `5`, expected struct DevUpdateTenantRequest");
  EXPECT_EQ(error("dev_list_users", {{"limit", 2147483648LL}}).rfind("invalid args `limit` for command `dev_list_users`: ", 0), 0u);
  EXPECT_EQ(error("dev_list_tenants", {{"search", 3}}).rfind("invalid args `search`", 0), 0u);
}

}  // namespace
}  // namespace dev_test
