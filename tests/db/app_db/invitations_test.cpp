// Invitations on a real database: lifetime, pending lists, acceptance, and removal scoped to
// the caller's tenant or the invitee's address.
#include <gtest/gtest.h>

#include <regex>

#include "core/uuid.h"
#include "db/app_db/invitations.h"
#include "users_fixture.h"

namespace {

using namespace users_fixture;
namespace invitations = db::app_db::invitations;

using InvitationsTest = RowsTest;

// Fixed dates far from today keep "live" and "expired" independent of the day the tests run.
constexpr const char* kFuture = "2999-01-01T00:00:00+00:00";
constexpr const char* kPast = "2001-01-01T00:00:00+00:00";

// The admin is a real user of the tenant, since an invitation with an unknown inviter is refused
// by the database.
struct Org {
  std::string tenant;
  std::string admin;
};

Org make_org(std::string name = "Harbour Law") {
  Org o;
  o.tenant = add_tenant(std::move(name));
  // The invitee's list test expects these two names, joined by a space, as the inviter's name.
  o.admin = add_user({.tenant_id = o.tenant, .first_name = "Iris", .last_name = "Quill"});
  return o;
}

// Writes the row directly, because create_invitation takes no times and these tests need chosen
// creation, expiry and acceptance times. Without accepted_at the invitation counts as not
// accepted. Each row gets its own random token.
std::string insert_invitation(const Org& org, const std::string& email, const char* created_at,
                              const char* expires_at = kFuture, std::optional<std::string> accepted_at = std::nullopt) {
  auto id = core::random_uuid();
  exec("INSERT INTO invitations (id, tenant_id, email, role, invited_by, token, expires_at, accepted_at, created_at) "
       "VALUES ($1, $2, $3, 'viewer', $4, $5, $6, $7, $8)",
       db::pg::Params()
           .add(id)
           .add(org.tenant)
           .add(email)
           .add(org.admin)
           .add(core::random_uuid())
           .add(expires_at)
           .add(accepted_at)
           .add(created_at));
  return id;
}

// Serves both list types: the tenant's list holds invitations themselves, the invitee's list holds
// entries that wrap one together with names.
template <class T>
std::vector<std::string> ids_of(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) {
    // The check is made at compile time for each T, and the branch that does not fit is dropped,
    // so a type without an invitation member still compiles.
    if constexpr (requires { i.invitation; })
      out.push_back(i.invitation.id);
    else
      out.push_back(i.id);
  }
  return out;
}

bool exists(const std::string& id) {
  return value("SELECT count(*) FROM invitations WHERE id = $1", db::pg::Params().add(id)) == "1";
}

TEST_F(InvitationsTest, NewInvitationLivesSevenDaysAndReadsBackEqual) {
  auto org = make_org();
  // Mixed case in the address and the role shows that both are kept exactly as given.
  auto made = invitations::create_invitation(pool(), org.tenant, "New.Person@Example.test", "Owner", org.admin);
  ASSERT_TRUE(made) << made.error().text();
  // The 4 opening the third group and the 8, 9, a or b opening the fourth mark a random (version
  // 4) UUID. Upper-case digits would not match.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(made->id, uuid4)) << made->id;
  EXPECT_TRUE(std::regex_match(made->token, uuid4)) << made->token;
  EXPECT_NE(made->token, made->id);
  EXPECT_EQ(made->email, "New.Person@Example.test");
  EXPECT_EQ(made->role, "Owner");
  EXPECT_EQ(made->accepted_at, std::nullopt);
  // The times are stored as text, hence the casts. 7 days x 24 hours x 3600 seconds = 604800.
  EXPECT_EQ(value("SELECT EXTRACT(EPOCH FROM (expires_at::timestamptz - created_at::timestamptz))::bigint "
                  "FROM invitations WHERE id = $1",
                  db::pg::Params().add(made->id)),
            "604800");

  auto read = invitations::get_invitation(pool(), made->id);
  // Two layers are checked: first that the query worked, then that it found a row.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->token, made->token);
  EXPECT_EQ((*read)->expires_at, made->expires_at);
  EXPECT_EQ((*read)->created_at, made->created_at);
  EXPECT_EQ((*read)->invited_by, org.admin);

  auto missing = invitations::get_invitation(pool(), "no-such-invitation");
  // An unknown id is no error: the call succeeds and its optional is empty.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(InvitationsTest, RefusedWritesAreDatabaseErrors) {
  auto org = make_org();
  // This invitation has to exist first, because the duplicate case below collides with it.
  ASSERT_TRUE(invitations::create_invitation(pool(), org.tenant, "twice@example.test", "member", org.admin));
  struct Case {
    const char* what;
    std::string tenant, email, inviter;
  } cases[] = {
      {"same address and tenant", org.tenant, "twice@example.test", org.admin},
      {"unknown tenant", "no-such-tenant", "x@example.test", org.admin},
      {"unknown inviter", org.tenant, "y@example.test", "no-such-user"},
  };
  for (const auto& c : cases) {
    auto made = invitations::create_invitation(pool(), c.tenant, c.email, "member", c.inviter);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().kind, db::app_db::DbError::Kind::Database) << c.what;
  }
  // Only the first invitation is left, so no refused write added a row to this tenant.
  EXPECT_EQ(value("SELECT count(*) FROM invitations WHERE tenant_id = $1", db::pg::Params().add(org.tenant)), "1");
}

TEST_F(InvitationsTest, PendingListIsTheTenantsLiveOnesNewestFirst) {
  auto org = make_org();
  auto other = make_org("Other");
  // The three live rows are inserted as 10:00, 11:00 and 10:30, so neither insertion order nor its
  // reverse gives the expected list.
  auto at10 = insert_invitation(org, "ten@example.test", "2024-05-01T10:00:00+00:00");
  auto at11 = insert_invitation(org, "eleven@example.test", "2024-05-01T11:00:00+00:00");
  // The fraction makes this text longer than its neighbours, yet it must still sort between 10:00
  // and 11:00.
  auto at1030 = insert_invitation(org, "half@example.test", "2024-05-01T10:30:00.5+00:00");
  // The expired, accepted and foreign rows are all newer than the live ones, so each would come
  // first if it were let through.
  insert_invitation(org, "expired@example.test", "2024-05-01T12:00:00+00:00", kPast);
  insert_invitation(org, "accepted@example.test", "2024-05-01T13:00:00+00:00", kFuture, "2024-05-02T00:00:00+00:00");
  insert_invitation(other, "ten@example.test", "2024-05-01T14:00:00+00:00");

  auto list = invitations::get_pending_invitations(pool(), org.tenant);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(ids_of(*list), (std::vector{at11, at1030, at10}));

  // A tenant without invitations gives an empty list, not an error.
  auto empty = invitations::get_pending_invitations(pool(), add_tenant());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(InvitationsTest, InviteesListSpansTenantsWithNames) {
  auto a = make_org("Alpha LLP");
  auto b = make_org("Beta & Co");
  // The lookup is not limited to one tenant, so the tenant id in the address keeps rows of other
  // tests from matching.
  const std::string email = "invitee+" + a.tenant + "@example.test";
  auto older = insert_invitation(a, email, "2024-05-01T10:00:00+00:00");
  auto newer = insert_invitation(b, email, "2024-05-01T11:00:00+00:00");
  // Differs from the address only in its capital I. This list compares the text exactly, while
  // declining and accepting ignore letter case.
  insert_invitation(b, "Invitee+" + a.tenant + "@example.test", "2024-05-01T12:00:00+00:00");  // other text
  insert_invitation(make_org(), email, "2024-05-01T13:00:00+00:00", kPast);

  auto list = invitations::get_pending_invitations_for_email(pool(), email);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(ids_of(*list), (std::vector{newer, older}));
  // Stops the test before the list is indexed if the size is wrong.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].tenant_name, "Beta & Co");
  EXPECT_EQ((*list)[0].inviter_name, "Iris Quill");
  EXPECT_EQ((*list)[0].invitation.role, "viewer");
}

TEST_F(InvitationsTest, CancelIsScopedToTheCallersTenant) {
  auto org = make_org();
  auto intruder = make_org("Intruder");
  auto id = insert_invitation(org, "c@example.test", "2024-05-01T10:00:00+00:00");

  auto foreign = invitations::cancel_invitation(pool(), id, intruder.tenant);
  ASSERT_TRUE(foreign) << foreign.error().text();
  // A wrong tenant is answered with false inside a successful result, the same answer as for an
  // invitation already gone, and the row stays.
  EXPECT_FALSE(*foreign);
  EXPECT_TRUE(exists(id));

  auto first = invitations::cancel_invitation(pool(), id, org.tenant);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // True means that this call removed the row, so repeating it gives false.
  auto second = invitations::cancel_invitation(pool(), id, org.tenant);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST_F(InvitationsTest, DeclineIsScopedToTheInviteesAddress) {
  auto org = make_org();
  // The expiry lies in the past on purpose: the successful decline below shows that expiry does
  // not block declining.
  auto id = insert_invitation(org, "Straße.Owner@Example.test", "2024-05-01T10:00:00+00:00", kPast);

  auto other = invitations::decline_invitation(pool(), id, "someone.else@example.test");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(*other);
  EXPECT_TRUE(exists(id));

  // Letter case does not matter; an expired invitation may still be declined.
  auto mine = invitations::decline_invitation(pool(), id, "STRASSE.owner@example.test");
  ASSERT_TRUE(mine);
  EXPECT_FALSE(*mine) << "full lower-casing keeps ß apart from ss";
  auto exact = invitations::decline_invitation(pool(), id, "straße.OWNER@example.TEST");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(*exact);
  EXPECT_FALSE(exists(id));
  auto again = invitations::decline_invitation(pool(), id, "straße.owner@example.test");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(InvitationsTest, AcceptAddsTheMembershipAndMarksItInOneStep) {
  auto org = make_org("Gamma");
  auto home = add_tenant("Home");
  auto user = add_user({.tenant_id = home, .email = "joiner+" + home + "@example.test"});
  // The user starts with a primary membership elsewhere, so the test can check that accepting
  // leaves that mark alone.
  add_member(user, home, "admin", true);
  // Stored with capitals and accepted below with a lower-case address, so the match has to ignore
  // case.
  auto pending = insert_invitation(org, "Joiner+" + home + "@Example.test", "2024-05-01T10:00:00+00:00");
  auto expired = insert_invitation(make_org(), "joiner+" + home + "@example.test", "2024-05-01T10:00:00+00:00", kPast);

  // The order of the cases matters: the refused attempt on the pending invitation runs while it is
  // still open, and the last case needs the acceptance just before it.
  struct Case {
    const char* what;
    std::string id;
    std::string email;
    bool accepted;
  } cases[] = {
      {"someone else's", pending, "other@example.test", false},
      {"expired", expired, "joiner+" + home + "@example.test", false},
      {"unknown id", "no-such-invitation", "joiner+" + home + "@example.test", false},
      {"addressed to the user", pending, "joiner+" + home + "@example.test", true},
      {"already accepted", pending, "joiner+" + home + "@example.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = invitations::accept_invitation(pool(), c.id, user, c.email);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, c.accepted);
  }
  // The role comes from the invitation, which insert_invitation stores as viewer. The new
  // membership is not primary.
  EXPECT_EQ(value("SELECT role || '/' || is_primary::text FROM user_tenants WHERE user_id = $1 AND tenant_id = $2",
                  db::pg::Params().add(user).add(org.tenant)),
            "viewer/false");
  EXPECT_NE(value("SELECT accepted_at FROM invitations WHERE id = $1", db::pg::Params().add(pending)), "");
  // The refused attempt left no acceptance time on the expired invitation; a missing time reads as
  // empty text here.
  EXPECT_EQ(value("SELECT accepted_at FROM invitations WHERE id = $1", db::pg::Params().add(expired)), "");
  EXPECT_EQ(value("SELECT tenant_id FROM user_tenants WHERE user_id = $1 AND is_primary", db::pg::Params().add(user)),
            home);
}

}  // namespace
