// The invitation commands through the dispatcher on a real database, with the session set in
// the slot: administrator refusals, role texts, token visibility, scoping to the caller's
// current tenant, and answering invitations with a verified identity.
#include "core/uuid.h"
#include "fixture.h"

namespace teams_test {
namespace {

// The comparison with this array is order-sensitive, so the answered object must have exactly
// these fields in exactly this order. A new, missing or moved field fails the shape checks.
const json kInvitationKeys = {"id", "tenant_id", "email", "role", "invited_by", "token",
                              "expires_at", "accepted_at", "created_at"};

// Collects the field names in iteration order. Starting from json::array() rather than a default
// value makes an empty object give [] and not null.
json keys(const json& object) {
  json out = json::array();
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Keeps the order of the list, so comparing the result also checks how the command sorted its
// rows.
std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i["id"]);
  return out;
}

// Gives each test its own tenant with one person per role. No session is set here, so a test is
// signed out until it calls sign_in or invite.
class InvitationsTest : public TeamsTest {
 protected:
  void SetUp() override {
    TeamsTest::SetUp();
    tenant = add_tenant("Harbour Law");
    admin = person(tenant, "admin", {.first_name = "Ada", .last_name = "Marsh"});
    member = person(tenant, "member");
    viewer = person(tenant, "viewer");
  }
  // Signs in as the admin and leaves that session in place. A test that goes on as somebody else
  // has to sign in again after this call, otherwise its next command runs with admin rights.
  json invite(const std::string& email, const std::string& role = "member") {
    sign_in(admin);
    return ok("send_invitation", {{"email", email}, {"role", role}});
  }
  // Moves the expiry into the past directly in the table. The row itself stays, so a test can tell
  // an expired invitation from a removed one.
  void expire(const std::string& id) {
    exec("UPDATE invitations SET expires_at = '2020-01-01T00:00:00+00:00' WHERE id = $1", db::pg::Params().add(id));
  }
  // A random local part keeps addresses from meeting those of other rows, which matters for the
  // counts by e-mail and for the refusal of duplicates.
  std::string fresh_email() { return core::random_uuid() + "@invitee.test"; }

  std::string tenant;
  Person admin, member, viewer;
};

TEST_F(InvitationsTest, SignedOutAndArgumentErrors) {
  // The arguments are complete and of the right type but name nothing real. The expected answer
  // can therefore only come from the session check, reached before an id or tenant is looked up.
  struct {
    std::string name;
    json args;
  } calls[] = {
      {"send_invitation", {{"email", "a@b.test"}, {"role", "member"}}},
      {"get_pending_invitations", json::object()},
      {"cancel_invitation", {{"invitationId", "x"}}},
      {"get_my_pending_invitations", json::object()},
      {"accept_org_invitation", {{"invitationId", "x"}}},
      {"decline_org_invitation", {{"invitationId", "x"}}},
      {"create_invitation", {{"tenantId", "t"}, {"email", "e"}, {"role", "member"}, {"invitedBy", "u"}}},
      {"get_tenant_invitations", {{"tenantId", "t"}}},
      {"delete_invitation", {{"invitationId", "x"}}},
  };
  for (const auto& c : calls) EXPECT_EQ(error(c.name, c.args), "Not authenticated") << c.name;
  // Still signed out, yet the missing key is what gets reported: arguments are read before the
  // session is checked.
  EXPECT_EQ(error("send_invitation", {{"email", "a@b.test"}}),
            "invalid args `role` for command `send_invitation`: command send_invitation missing required key role");
  // rfind with position 0 is a starts-with test. Only the prefix is compared, so the wording of
  // the type error after it is free to change.
  EXPECT_EQ(error("accept_org_invitation", {{"invitationId", 5}}).rfind("invalid args `invitationId`", 0), 0u);
}

TEST_F(InvitationsTest, OnlyAdminsInviteAndCancelWhateverTheArguments) {
  auto inv = invite(fresh_email());
  for (const auto& p : {member, viewer}) {
    sign_in(p);
    // The empty address and the role "owner" would be wrong for an admin too. Getting the role
    // refusal shows that the caller's rights are checked before the values.
    EXPECT_EQ(error("send_invitation", {{"email", ""}, {"role", "owner"}}), "Only admins can invite users");
    EXPECT_EQ(error("create_invitation", {{"tenantId", "other"}, {"email", "x"}, {"role", "x"}, {"invitedBy", "x"}}),
              "Only admins can invite users");
    // An existing id and an unknown one must give the same refusal, so a non-admin learns nothing
    // about which invitations exist. Both entries are spelled as std::string because the braced
    // list needs a single element type.
    for (const auto& id : {inv["id"].get<std::string>(), std::string("missing")}) {
      EXPECT_EQ(error("cancel_invitation", {{"invitationId", id}}), "Only admins can cancel invitations");
      EXPECT_EQ(error("delete_invitation", {{"invitationId", id}}), "Only admins can cancel invitations");
    }
  }
  // One row is the invitation sent at the start. A higher count would mean a refused call had
  // inserted, and zero that a refused cancel had deleted.
  EXPECT_EQ(value("SELECT count(*) FROM invitations WHERE tenant_id = $1", db::pg::Params().add(tenant)), "1");
}

TEST_F(InvitationsTest, SentInvitationHasItsShapeAndOnlyKnownRoles) {
  auto email = "  Mixed.Case@Invitee.TEST ";
  // The role is matched without regard to letter case and stored in lower case: "Viewer" goes in
  // and "viewer" comes back.
  auto inv = invite(email, "Viewer");
  EXPECT_EQ(keys(inv), kInvitationKeys);
  EXPECT_EQ(inv["tenant_id"], tenant);
  EXPECT_EQ(inv["email"], email);  // stored as typed
  EXPECT_EQ(inv["role"], "viewer");
  EXPECT_EQ(inv["invited_by"], admin.id);
  EXPECT_EQ(inv["accepted_at"], nullptr);
  // The token is a value of its own, as long as a UUID in text form, so knowing an invitation's id
  // does not give its token.
  EXPECT_NE(inv["token"], inv["id"]);
  EXPECT_EQ(inv["token"].get<std::string>().size(), 36u);
  // The lifetime is seven days: 7 * 24 * 60 * 60 = 604800 seconds. Subtracting the two stored
  // columns leaves the clock of the test machine out of it.
  EXPECT_EQ(value("SELECT EXTRACT(EPOCH FROM (expires_at::timestamptz - created_at::timestamptz))::int "
                  "FROM invitations WHERE id = $1",
                  db::pg::Params().add(inv["id"].get<std::string>())),
            "604800");

  // Letter case is forgiven but white space is not: "admin " with its trailing space is refused,
  // as are the empty text and roles outside the three.
  for (const auto& role : {"owner", "", "admin ", "superadmin"})
    EXPECT_EQ(error("send_invitation", {{"email", fresh_email()}, {"role", role}}),
              "Role must be admin, member or viewer")
        << role;
  // The tenant and the inviter are the caller's own here, so the access checks pass and the role
  // is the only thing left to refuse.
  EXPECT_EQ(error("create_invitation",
                  {{"tenantId", tenant}, {"email", fresh_email()}, {"role", "root"}, {"invitedBy", admin.id}}),
            "Role must be admin, member or viewer");

  // Letter case makes another address; the same text twice is refused by the database.
  invite("mixed.case@invitee.test");
  // The same text as the first invitation, spaces and capitals included. Only the prefix is
  // checked because the rest is the database's own message.
  auto dup = error("send_invitation", {{"email", email}, {"role", "member"}});
  EXPECT_EQ(dup.rfind("Database error: ", 0), 0u) << dup;
}

TEST_F(InvitationsTest, PendingListsHideTokensFromNonAdminsAndOtherTenants) {
  // Creation order matters: the lists are expected newest first, so `newer` must be sent after
  // `older`.
  auto older = invite(fresh_email());
  auto newer = invite(fresh_email(), "admin");
  auto expired = invite(fresh_email());
  expire(expired["id"]);
  auto accepted = invite(fresh_email());
  // Marked as accepted directly in the table, which takes it off the pending lists without needing
  // an invitee who signs in.
  exec("UPDATE invitations SET accepted_at = '2024-01-01T00:00:00+00:00' WHERE id = $1",
       db::pg::Params().add(accepted["id"].get<std::string>()));
  auto other_tenant = add_tenant("Other");
  auto other_admin = person(other_tenant, "admin");
  sign_in(other_admin);
  ok("send_invitation", {{"email", fresh_email()}, {"role", "member"}});
  // The other tenant's admin sees just the one invitation sent there, none of the four created
  // above.
  EXPECT_EQ(ok("get_pending_invitations").size(), 1u);

  for (const auto& p : {admin, member, viewer}) {
    sign_in(p);
    const bool is_admin = p.id == admin.id;
    // Both commands must answer alike for the caller's own tenant; they differ only in whether the
    // tenant is named in the arguments.
    for (const auto& [name, args] : {std::pair{"get_pending_invitations", json::object()},
                                     std::pair{"get_tenant_invitations", json{{"tenantId", tenant}}}}) {
      auto list = ok(name, args);
      // Five invitations exist by now, but two are expected: the expired one, the accepted one and
      // the other tenant's are left out.
      EXPECT_EQ(ids(list), (std::vector<std::string>{newer["id"], older["id"]})) << name;
      // The EXPECT above does not stop the test, so this keeps the indexing below within the list
      // while the remaining callers are still checked.
      if (list.size() != 2) continue;
      // For a non-admin the token field is still there but holds an empty string, so the shape of
      // the answer does not depend on the role.
      EXPECT_EQ(list[0]["token"], is_admin ? newer["token"] : json("")) << name;
      EXPECT_EQ(list[0]["role"], "admin");
    }
    // Refused for the admin as well: naming a foreign tenant is an error, not an empty list.
    auto e = error("get_tenant_invitations", {{"tenantId", other_tenant}});
    EXPECT_EQ(e, "Access denied: the organization is not your current organization");
  }
}

TEST_F(InvitationsTest, TenantAddressedCommandsActOnlyInTheCurrentTenant) {
  auto other = add_tenant("Other");
  // Being an admin in the named tenant is not enough. The commands compare it with the caller's
  // current tenant, which stays `tenant` here.
  add_member(admin.id, other, "admin");  // admin there too, but not current
  auto outsider_admin = person(other, "admin");
  sign_in(admin);
  const std::string email = fresh_email();
  // Each row breaks one condition. The first names a tenant that is not current; the other two
  // name an inviter who is not the caller, once an outsider and once a member of the right tenant.
  struct {
    std::string tenant_id, invited_by;
  } refused[] = {{other, admin.id}, {tenant, outsider_admin.id}, {tenant, member.id}};
  for (const auto& c : refused) {
    auto a = call("create_invitation",
                  {{"tenantId", c.tenant_id}, {"email", email}, {"role", "member"}, {"invitedBy", c.invited_by}});
    EXPECT_FALSE(a.ok);
    // The refusals share this prefix, while the text after it may differ between a wrong tenant
    // and a wrong inviter.
    EXPECT_EQ(a.error().rfind("Access denied: ", 0), 0u) << a.error();
  }
  // The three attempts used the same address, so a single count shows that none of them left a
  // row.
  EXPECT_EQ(value("SELECT count(*) FROM invitations WHERE email = $1", db::pg::Params().add(email)), "0");
  EXPECT_EQ(error("get_tenant_invitations", {{"tenantId", other}}),
            "Access denied: the organization is not your current organization");

  auto created = ok("create_invitation",
                    {{"tenantId", tenant}, {"email", email}, {"role", "member"}, {"invitedBy", admin.id}});
  EXPECT_EQ(keys(created), kInvitationKeys);
  EXPECT_EQ(created["tenant_id"], tenant);
  EXPECT_EQ(ids(ok("get_tenant_invitations", {{"tenantId", tenant}})), ids(ok("get_pending_invitations")));

  // Another tenant's invitation cannot be removed by id; an unknown id answers false.
  sign_in(outsider_admin);
  auto theirs = ok("send_invitation", {{"email", fresh_email()}, {"role", "member"}});
  sign_in(admin);
  // A foreign invitation and an unknown id both answer false without an error, so the caller
  // cannot tell them apart.
  for (const auto& name : {"cancel_invitation", "delete_invitation"}) {
    EXPECT_EQ(ok(name, {{"invitationId", theirs["id"]}}), false);
    EXPECT_EQ(ok(name, {{"invitationId", "no-such-invitation"}}), false);
  }
  EXPECT_EQ(value("SELECT count(*) FROM invitations WHERE id = $1", db::pg::Params().add(theirs["id"].get<std::string>())),
            "1");
  // Expired and accepted ones of the own tenant can.
  auto expired = invite(fresh_email());
  expire(expired["id"]);
  EXPECT_EQ(ok("delete_invitation", {{"invitationId", expired["id"]}}), true);
  EXPECT_EQ(ok("cancel_invitation", {{"invitationId", created["id"]}}), true);
  // The first cancel removed the row, so the repeated one finds nothing and answers false, just
  // like an unknown id.
  EXPECT_EQ(ok("cancel_invitation", {{"invitationId", created["id"]}}), false);
  // The address is free again.
  ok("create_invitation", {{"tenantId", tenant}, {"email", email}, {"role", "member"}, {"invitedBy", admin.id}});
}

// Adds somebody who already has a tenant of their own. Accepting an invitation to `tenant`
// therefore gives them a second membership, and tests can see that the first stays current.
class AnsweringTest : public InvitationsTest {
 protected:
  void SetUp() override {
    InvitationsTest::SetUp();
    home = add_tenant("Invitee Home");
    invitee = person(home, "admin", {.email = fresh_email()});
  }
  std::string home;
  Person invitee;
};

TEST_F(AnsweringTest, AcceptRequiresAVerifiedMatchingIdentity) {
  auto inv = invite(invitee.email, "viewer");
  const std::string id = inv["id"];

  sign_in(invitee, /*email_verified=*/false);
  // The list command gets the same invitationId although it needs none; the extra key is ignored
  // and the verification refusal still comes.
  for (const char* name : {"get_my_pending_invitations", "accept_org_invitation", "decline_org_invitation"})
    EXPECT_EQ(error(name, {{"invitationId", id}}), "Verify your e-mail address before answering invitations") << name;
  // A verified identity with another address than the invitation's.
  sign_in({.sub = invitee.sub, .email = "someone.else@invitee.test"});
  // The local user is the same and their row still has the invited address. The empty list and the
  // refusal show that the address in the session's identity decides.
  EXPECT_EQ(ok("get_my_pending_invitations"), json::array());
  EXPECT_EQ(error("accept_org_invitation", {{"invitationId", id}}), "This invitation is not for you");
  // Another user altogether.
  sign_in(member);
  EXPECT_EQ(error("accept_org_invitation", {{"invitationId", id}}), "This invitation is not for you");
  EXPECT_EQ(error("decline_org_invitation", {{"invitationId", id}}), "This invitation is not for you");
  // Only the home membership exists, so none of the refused attempts has joined the tenant.
  EXPECT_EQ(value("SELECT count(*) FROM user_tenants WHERE user_id = $1", db::pg::Params().add(invitee.id)), "1");

  sign_in(invitee);
  EXPECT_EQ(error("accept_org_invitation", {{"invitationId", "no-such-id"}}), "Invitation not found");
  auto mine = ok("get_my_pending_invitations");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], id);
  // The invitee does not get the token either; it is blanked as it is for non-admins. Answering
  // needs only the id and a matching identity.
  EXPECT_EQ(mine[0]["token"], "");
  EXPECT_EQ(mine[0]["tenant_name"], "Harbour Law");
  EXPECT_EQ(mine[0]["inviter_name"], "Ada Marsh");

  EXPECT_EQ(ok("accept_org_invitation", {{"invitationId", id}}), true);
  // An accepted invitation counts as gone for accepting, so a repeated call gets the same answer
  // as an unknown id.
  EXPECT_EQ(error("accept_org_invitation", {{"invitationId", id}}), "Invitation not found");
  EXPECT_EQ(ok("get_my_pending_invitations"), json::array());
  EXPECT_EQ(ok("get_current_tenant")["id"], home);  // the current tenant stays
  auto tenants = ok("get_user_tenants");
  ASSERT_EQ(tenants.size(), 2u);
  // The current tenant is listed first, which puts the newly joined one at index 1.
  EXPECT_EQ(tenants[1]["tenant_id"], tenant);
  EXPECT_EQ(tenants[1]["role"], "viewer");
  EXPECT_EQ(tenants[1]["is_primary"], false);

  // Cancelling the accepted invitation keeps the membership.
  sign_in(admin);
  // Accepting left the invitation's row in place, so the admin can still remove it and gets true.
  EXPECT_EQ(ok("cancel_invitation", {{"invitationId", id}}), true);
  EXPECT_EQ(value("SELECT role FROM user_tenants WHERE user_id = $1 AND tenant_id = $2",
                  db::pg::Params().add(invitee.id).add(tenant)),
            "viewer");
}

TEST_F(AnsweringTest, LetterCaseAndExpiryDecideWhatCanBeAnswered) {
  // Listed only for the exact text, yet answerable by lower-cased comparison.
  std::string upper = invitee.email;
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto by_case = invite(upper, "admin");
  // The two invitations can coexist in one tenant because their texts differ. The trailing space
  // is not trimmed when comparing, so this one stays unanswerable for the invitee.
  auto trailing = invite(invitee.email + " ");
  sign_in(invitee);
  EXPECT_EQ(ok("get_my_pending_invitations"), json::array());
  EXPECT_EQ(error("accept_org_invitation", {{"invitationId", trailing["id"]}}), "This invitation is not for you");

  // Expired: refused for accepting, still declinable.
  auto other = add_tenant("Second Firm");
  auto other_admin = person(other, "admin");
  sign_in(other_admin);
  auto expired = ok("send_invitation", {{"email", invitee.email}, {"role", "member"}});
  expire(expired["id"]);
  sign_in(invitee);
  EXPECT_EQ(ok("get_my_pending_invitations"), json::array());
  // Expiry is reported like an unknown id, although the address matches and the row is still
  // there.
  EXPECT_EQ(error("accept_org_invitation", {{"invitationId", expired["id"]}}), "Invitation not found");
  EXPECT_EQ(value("SELECT count(*) FROM user_tenants WHERE user_id = $1 AND tenant_id = $2",
                  db::pg::Params().add(invitee.id).add(other)),
            "0");
  // Declining deletes the row whether or not it has expired, which is why the second call no
  // longer finds it.
  EXPECT_EQ(ok("decline_org_invitation", {{"invitationId", expired["id"]}}), true);
  EXPECT_EQ(error("decline_org_invitation", {{"invitationId", expired["id"]}}), "Invitation not found");

  // The address is stored in capitals and was not on the invitee's list, yet accepting by id works
  // because both sides are lower-cased first.
  EXPECT_EQ(ok("accept_org_invitation", {{"invitationId", by_case["id"]}}), true);
  EXPECT_EQ(value("SELECT role FROM user_tenants WHERE user_id = $1 AND tenant_id = $2",
                  db::pg::Params().add(invitee.id).add(tenant)),
            "admin");
  // Declining an accepted invitation removes it; the membership stays.
  EXPECT_EQ(ok("decline_org_invitation", {{"invitationId", by_case["id"]}}), true);
  EXPECT_EQ(value("SELECT count(*) FROM user_tenants WHERE user_id = $1 AND tenant_id = $2",
                  db::pg::Params().add(invitee.id).add(tenant)),
            "1");
}

TEST_F(AnsweringTest, AcceptingIntoAKnownTenantReplacesTheRole) {
  // The membership exists before the invitation is sent, so accepting meets a row for the same
  // user and tenant.
  add_member(invitee.id, tenant, "member", false);
  auto inv = invite(invitee.email, "admin");
  sign_in(invitee);
  EXPECT_EQ(ok("accept_org_invitation", {{"invitationId", inv["id"]}}), true);
  auto tenants = ok("get_user_tenants");
  // Two and not three: the existing membership takes the invited role instead of a second row
  // appearing beside it.
  ASSERT_EQ(tenants.size(), 2u);
  EXPECT_EQ(tenants[1]["tenant_id"], tenant);
  EXPECT_EQ(tenants[1]["role"], "admin");
  EXPECT_EQ(ok("switch_tenant", {{"tenantId", tenant}})["id"], tenant);
  // Now an administrator of the inviting tenant, with its tokens shown.
  EXPECT_EQ(ok("get_current_user")["role"], "admin");
}

}  // namespace
}  // namespace teams_test
