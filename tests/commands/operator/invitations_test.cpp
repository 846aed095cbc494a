// Invitations placed by an operator into any tenant: the order of the checks, normalised
// address and role, the duplicate rule against pending invitations, the pending list and
// cancelling by id.
#include "core/time.h"
#include "core/uuid.h"
#include "fixture.h"

namespace dev_test {
namespace {

// Sends, lists and cancels invitations as JSON calls through the dispatcher and compares the
// answers with rows read by SQL. Each test gets a new client tenant and an operator signed in from
// a different home tenant, so sends cross tenants unless a test names home. SQL written straight
// to the table makes the states that sending does not give here: an address stored in capitals and
// an expiry in the past.
class DevInvitationsTest : public DevTest {
 protected:
  void SetUp() override {
    DevTest::SetUp();
    tenant = add_tenant("Client Firm");
    as_operator();
  }
  // An empty `to` stands for the client tenant. The answer comes back unjudged, so callers can
  // check refusals as well as successes.
  Answer send(const std::string& email, const std::string& role = "member", std::string to = {}) {
    return call("dev_send_invitation", {{"tenantId", to.empty() ? tenant : to}, {"email", email}, {"role", role}});
  }
  std::string fresh() { return core::random_uuid() + "@invitee.test"; }
  std::string tenant;
};

TEST_F(DevInvitationsTest, ChecksComeInOrderAndNothingIsWrittenOnFailure) {
  // The first two rows are also wrong in the fields checked later, so the message shows which
  // check ran first: row one has an unknown tenant and a bad role, yet only the blank e-mail is
  // reported.
  struct Case {
    const char* what;
    json args;
    std::string error;
  } cases[] = {
      {"e-mail first", {{"tenantId", "no-such"}, {"email", " \t "}, {"role", "owner"}}, "Email is required"},
      {"then the role", {{"tenantId", "no-such"}, {"email", "a@b.test"}, {"role", "viewer"}}, "Role must be 'admin' or 'member'"},
      {"an empty role", {{"tenantId", tenant}, {"email", "a@b.test"}, {"role", " "}}, "Role must be 'admin' or 'member'"},
      {"then the tenant", {{"tenantId", "no-such"}, {"email", "a@b.test"}, {"role", "admin"}}, "Tenant not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("dev_send_invitation", c.args), c.error) << c.what;
  EXPECT_EQ(value("SELECT count(*) FROM invitations WHERE email = 'a@b.test'"), "0");

  // An operator without a local user row passes the guard but has no name to invite in.
  test_support::sign_in("idp|nobody", operator_.email, true);
  // The e-mail and role are bad here too, so this answer shows that the user lookup precedes the
  // field checks.
  EXPECT_EQ(error("dev_send_invitation", {{"tenantId", tenant}, {"email", "", }, {"role", "x"}}), "Not authenticated");
}

TEST_F(DevInvitationsTest, SentInvitationsAreNormalisedPendingAndBlockTheSameAddress) {
  const std::string local = core::random_uuid();
  auto sent = send("  " + local + "@Invitee.TEST ", " Admin ");
  ASSERT_TRUE(sent.ok) << sent.error();
  EXPECT_EQ(sent.body["tenant_name"], "Client Firm");
  const auto& inv = sent.body["invitation"];
  const std::string address = local + "@invitee.test";
  EXPECT_EQ(inv["email"], address);
  EXPECT_EQ(inv["role"], "admin");
  EXPECT_EQ(inv["tenant_id"], tenant);
  EXPECT_EQ(inv["invited_by"], operator_.id);
  EXPECT_EQ(inv["accepted_at"], nullptr);
  // Seven days: 7 * 24 * 3600 = 604800 seconds, taken between the two stored times so that the
  // test's own running time does not matter.
  EXPECT_EQ(value("SELECT EXTRACT(EPOCH FROM expires_at::timestamptz - created_at::timestamptz)::int FROM invitations "
                  "WHERE id = $1", db::pg::Params().add(inv["id"].get<std::string>())),
            "604800");

  // Pending in this tenant, in any letter case: refused. Another tenant: fine.
  auto again = send(local + "@INVITEE.test");
  EXPECT_EQ(again.error(), "An invitation for " + address + " is already pending");
  EXPECT_TRUE(send(address, "member", home).ok);
  // A stored address in capitals (from elsewhere) blocks its lower-cased form too.
  const std::string shouted = "SHOUT-" + local + "@INVITEE.TEST";
  // Written by SQL because sending would lower-case the address; the far expiry keeps the row
  // pending.
  exec("INSERT INTO invitations (id, tenant_id, email, role, invited_by, token, expires_at, created_at) "
       "VALUES ($1, $2, $3, 'member', $4, $5, '2999-01-01T00:00:00+00:00', $6)",
       db::pg::Params().add(core::random_uuid()).add(tenant).add(shouted).add(admin.id).add(core::random_uuid()).add(
           core::now_rfc3339()));
  EXPECT_EQ(send(shouted).error(), "An invitation for shout-" + address + " is already pending");

  auto pending = ok("dev_list_tenant_invitations", {{"tenantId", tenant}});
  // The first invitation and the inserted one; the refused sends left no row, and the one sent to
  // home belongs to another tenant.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["email"], shouted) << "newest first";
  EXPECT_EQ(pending[1]["id"], inv["id"]);
  EXPECT_EQ(ok("dev_list_tenant_invitations", {{"tenantId", "no-such"}}), json::array());
}

TEST_F(DevInvitationsTest, ExpiredRowsHideButHoldTheAddressUntilCancelled) {
  const auto address = fresh();
  auto first = send(address);
  ASSERT_TRUE(first.ok) << first.error();
  const std::string id = first.body["invitation"]["id"];
  exec("UPDATE invitations SET expires_at = '2020-01-01T00:00:00+00:00' WHERE id = $1", db::pg::Params().add(id));
  EXPECT_EQ(ok("dev_list_tenant_invitations", {{"tenantId", tenant}}), json::array());
  // The pending check passes over the expired row, so the refusal comes from the database; only
  // the prefix is compared.
  EXPECT_EQ(send(address).error().rfind("Database error: ", 0), 0u) << "the one-row-per-address rule";

  EXPECT_EQ(ok("dev_cancel_invitation", {{"invitationId", id}}), true);
  // Cancelling an id that is already gone answers false and is not an error.
  EXPECT_EQ(ok("dev_cancel_invitation", {{"invitationId", id}}), false);
  auto renewed = send(address);
  ASSERT_TRUE(renewed.ok) << renewed.error();
  EXPECT_EQ(ok("dev_list_tenant_invitations", {{"tenantId", tenant}}).size(), 1u);
}

}  // namespace
}  // namespace dev_test
