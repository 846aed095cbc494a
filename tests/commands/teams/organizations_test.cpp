// Creating organisations, listing and switching them, and the member list, through the
// dispatcher on a real database.
#include "fixture.h"

namespace teams_test {
namespace {

using OrganizationsTest = TeamsTest;

TEST_F(OrganizationsTest, SignedOutIsRefused) {
  for (auto [name, args] : {std::pair{"create_organization", json{{"name", "X"}}},
                            std::pair{"get_user_tenants", json::object()},
                            std::pair{"switch_tenant", json{{"tenantId", "x"}}},
                            std::pair{"get_team_members", json::object()}})
    EXPECT_EQ(error(name, args), "Not authenticated") << name;
  // No session here either, but the missing key is reported first because arguments are read
  // before the session is checked.
  EXPECT_EQ(error("switch_tenant", json::object()),
            "invalid args `tenantId` for command `switch_tenant`: command switch_tenant missing required key tenantId");
}

TEST_F(OrganizationsTest, CreatedOrganizationIsJoinedAsAdminWithoutSwitching) {
  auto home = add_tenant("Home");
  auto viewer = person(home, "viewer");
  sign_in(viewer);
  // A viewer may do this: creating an organisation needs a session but no role in the current
  // tenant.
  auto t = ok("create_organization", {{"name", "  New Firm "}});
  EXPECT_EQ(t["name"], "  New Firm ");  // stored unchanged
  EXPECT_EQ(t["address"], nullptr);
  EXPECT_EQ(t["usps_mailer_id"], nullptr);
  // Equal values mean that both columns are filled from one reading of the clock, not from two.
  EXPECT_EQ(t["created_at"], t["updated_at"]);
  EXPECT_EQ(ok("create_organization", {{"name", ""}})["name"], "");

  auto tenants = ok("get_user_tenants");
  // Home plus the two just created; the organisation with the empty name counts as well.
  ASSERT_EQ(tenants.size(), 3u);
  EXPECT_EQ(tenants[0]["tenant_id"], home);
  EXPECT_EQ(tenants[0]["is_primary"], true);
  // The membership id and the joining time are generated, so they are copied from the answer
  // itself. Everything else is compared strictly, and an extra field would fail too.
  EXPECT_EQ(tenants[1], json({{"id", tenants[1]["id"]}, {"user_id", viewer.id}, {"tenant_id", t["id"]},
                              {"tenant_name", "  New Firm "}, {"role", "admin"}, {"is_primary", false},
                              {"joined_at", tenants[1]["joined_at"]}}));
  EXPECT_EQ(ok("get_current_tenant")["id"], home);

  // A line break inside the name is refused, although surrounding spaces and even an empty name
  // are accepted by this command.
  EXPECT_EQ(error("create_organization", {{"name", "Evil\nBcc: all@x.test"}}),
            "Organization name cannot contain line breaks");
}

TEST_F(OrganizationsTest, AFailedMembershipLeavesNoOrganizationBehind) {
  auto home = add_tenant("Home");
  sign_in(person(home, "member"));
  // The trigger fires on the membership insert and can only find the name if the tenant's row was
  // written first in the same transaction. Other organisations pass through unchanged. OR REPLACE
  // lets the test run again on the same database, since the function is not dropped.
  exec(R"(CREATE OR REPLACE FUNCTION refuse_doomed() RETURNS trigger AS $$
          BEGIN
            IF (SELECT name FROM tenants WHERE id = NEW.tenant_id) = 'Doomed LLP' THEN
              RAISE EXCEPTION 'membership refused';
            END IF;
            RETURN NEW;
          END $$ LANGUAGE plpgsql)");
  exec("CREATE TRIGGER refuse_doomed BEFORE INSERT ON user_tenants FOR EACH ROW EXECUTE FUNCTION refuse_doomed()");
  auto e = error("create_organization", {{"name", "Doomed LLP"}});
  // Removed before the checks so that later inserts into user_tenants do not run through it.
  exec("DROP TRIGGER refuse_doomed ON user_tenants");
  EXPECT_NE(e.find("Database error: "), std::string::npos) << e;
  EXPECT_NE(e.find("membership refused"), std::string::npos) << e;
  // The tenant's row was already inserted when the membership failed. Zero shows that both writes
  // share one transaction and are undone together.
  EXPECT_EQ(value("SELECT count(*) FROM tenants WHERE name = 'Doomed LLP'"), "0");
}

TEST_F(OrganizationsTest, SwitchingChangesTheTenantOfEveryLaterCommand) {
  auto a = add_tenant("Alpha");
  auto b = add_tenant("Beta");
  auto stranger = add_tenant("Stranger");
  auto me = person(a, "admin", {.first_name = "Mia"});
  // The mixed-case role tests that answers are lower-cased: it is stored as "Viewer" and read back
  // as "viewer" after the switch.
  add_member(me.id, b, "Viewer", false, "2024-06-01T00:00:00+00:00");
  auto alf = person(a, "member", {.first_name = "Alf"});
  auto bea = person(b, "member", {.is_active = false, .first_name = "Bea"});
  (void)bea;
  auto bo = person(stranger, "member", {.first_name = "Bo"});
  // A role outside the known three, to see what the member list makes of it.
  add_member(bo.id, b, "weird-role", false);
  sign_in(me);

  // Asks again at each call, so the names follow whatever tenant is current at that moment.
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& m : ok("get_team_members")) out.push_back(m["first_name"]);
    return out;
  };
  // Sorted by first name, not by creation: Mia was added before Alf.
  EXPECT_EQ(names(), (std::vector<std::string>{"Alf", "Mia"}));

  // Not a member, or no such tenant: nothing changes.
  for (const auto& target : {stranger, std::string("no-such-tenant")}) {
    // An existing tenant without a membership and an unknown id get the same text, so the answer
    // does not reveal which tenants exist.
    EXPECT_EQ(error("switch_tenant", {{"tenantId", target}}), "Tenant not found");
    EXPECT_EQ(ok("get_current_tenant")["id"], a);
  }

  auto switched = ok("switch_tenant", {{"tenantId", b}});
  EXPECT_EQ(switched["id"], b);
  EXPECT_EQ(switched["name"], "Beta");
  EXPECT_EQ(ok("get_current_tenant")["id"], b);
  // The role is the one held in the current tenant, so the same user goes from admin in Alpha to
  // viewer in Beta.
  EXPECT_EQ(ok("get_current_user")["role"], "viewer");
  auto tenants = ok("get_user_tenants");
  ASSERT_EQ(tenants.size(), 2u);
  // Beta moves to the front and takes over is_primary, which Alpha loses: the flag follows the
  // switch.
  EXPECT_EQ(tenants[0]["tenant_id"], b);
  EXPECT_EQ(tenants[0]["is_primary"], true);
  EXPECT_EQ(tenants[1]["is_primary"], false);

  // Members of Beta with their roles there; each keeps their own current tenant.
  auto members = ok("get_team_members");
  // Alf belongs only to Alpha and is gone; Bea is listed although inactive.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0]["first_name"], "Bea");
  EXPECT_EQ(members[0]["is_active"], false);
  EXPECT_EQ(members[1]["first_name"], "Bo");
  // The unknown "weird-role" is answered as "member", not passed through and not raised to more
  // rights.
  EXPECT_EQ(members[1]["role"], "member");
  EXPECT_EQ(members[1]["tenant_id"], stranger);
  EXPECT_EQ(members[2]["first_name"], "Mia");
  EXPECT_EQ(members[2]["role"], "viewer");
  // A viewer in Beta may no longer change Alpha's details (or Beta's).
  EXPECT_EQ(error("update_tenant_details", {{"name", "X"}}), "Only admins can update organization details");

  // Switching to the current tenant keeps it and touches updated_at.
  exec("UPDATE users SET updated_at = '2000-01-01T00:00:00+00:00' WHERE id = $1", db::pg::Params().add(me.id));
  EXPECT_EQ(ok("switch_tenant", {{"tenantId", b}})["id"], b);
  // Both values are text. In this date format, comparing the strings gives the same order as
  // comparing the times.
  EXPECT_GT(value("SELECT updated_at FROM users WHERE id = $1", db::pg::Params().add(me.id)), "2000-01-01T00:00:00+00:00");
}

TEST_F(OrganizationsTest, MemberListNeverCarriesPasswordHashes) {
  auto t = add_tenant();
  auto p = person(t, "member", {.password_hash = "$argon2id$v=19$hash-of-secret"});
  sign_in(p);
  auto members = ok("get_team_members");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_FALSE(members[0].contains("password_hash"));
  // Searches the whole serialised answer, so a hash leaking under some other key is caught as
  // well.
  EXPECT_EQ(members.dump().find("argon2"), std::string::npos);
  // A fixed number of fields makes the test fail when one is added, so new user columns do not
  // slip into the list unnoticed.
  EXPECT_EQ(members[0].size(), 11u);
}

}  // namespace
}  // namespace teams_test
