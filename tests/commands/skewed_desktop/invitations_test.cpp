// Invitations from desktops a day off the database's clock: whether one is pending (listed,
// accepted, taken at a first sign-in) is what PostgreSQL's clock says, and a new one expires a
// week after the database's now.
#include <cstdlib>

#include "desktop.h"

namespace {

using namespace skewed_desktop;
using namespace users_fixture;
using std::chrono::hours;

struct Person {
  std::string id;
  std::string subject;
  std::string email;
};

// A user of `tenant` (primary membership in `role`) with an identity mapping.
Person person(const std::string& tenant, const std::string& role, std::string email = "") {
  // A random address keeps people of different cases apart in the shared database, so an
  // invitation to one cannot match another.
  if (email.empty()) email = "p-" + core::random_uuid() + "@example.test";
  Person p;
  p.id = add_user({.tenant_id = tenant, .role = role, .email = email});
  // The subject derives from the new user's id, so it is unique, and the mapping below ties it to
  // that user before a call signs in with it.
  p.subject = "idp|" + p.id;
  p.email = email;
  add_member(p.id, tenant, role, true);
  add_mapping(p.subject, "user", p.id);
  return p;
}

// An invitation of `tenant` for `email` expiring at the database's now + `expires_in`.
std::string invitation(const std::string& tenant, const std::string& inviter, const std::string& email,
                       const std::string& expires_in) {
  const auto id = core::random_uuid();
  // Writing the row directly allows an expiry already in the past. With created_at fixed at six
  // days ago, "-1 hour" gives a lifetime of 5 days 23 hours and "1 hour" one of 6 days 1 hour.
  exec("INSERT INTO invitations (id, tenant_id, email, role, invited_by, token, expires_at, created_at) "
       "VALUES ($1, $2, $3, 'member', $4, $5, $6, $7)",
       db::pg::Params()
           .add(id)
           .add(tenant)
           .add(email)
           .add(inviter)
           .add(core::random_uuid())
           .add(db_time(expires_in))
           .add(db_time("-6 days")));
  return id;
}

// The call signed in as `p`, with a verified address.
Call as(const Person& p, std::string command, json args = json::object()) {
  return {.command = std::move(command), .args = std::move(args), .subject = p.subject, .email = p.email};
}

bool lists(const json& list, const std::string& id) {
  // An answer that is not a list counts as not listing the invitation, so callers must check
  // separately that the call succeeded.
  if (!list.is_array()) return false;
  for (const auto& i : list)
    if (i.value("id", "") == id) return true;
  return false;
}

// Each case makes the two clocks disagree. A desktop a day behind sees an invitation that expired
// an hour ago as having 23 hours left; one a day ahead sees an hour's remaining life as 23 hours
// past.
struct Case {
  const char* desktop;  // FAKETIME
  std::chrono::seconds skew;
  const char* expires_in;  // from the database's now
};
// A day behind, an invitation the database's clock has expired; a day ahead, one it has not.
constexpr Case kCases[] = {{"-1d", -hours(24), "-1 hour"}, {"+1d", hours(24), "1 hour"}};

TEST(SkewedDesktopInvitations, PendingIsWhatTheDatabasesClockSays) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  const auto ops = add_tenant("Operations");
  const auto operator_ = person(ops, "admin", "root-" + core::random_uuid().substr(0, 8) + "@ops.test");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.desktop);
    const auto tenant = add_tenant("Harbour Law");
    const auto admin = person(tenant, "admin");
    // The invitee belongs to another tenant, so a membership in `tenant` can come only from
    // accepting the invitation.
    const auto invitee = person(add_tenant("Elsewhere"), "member");
    const auto id = invitation(tenant, admin.id, invitee.email, c.expires_in);
    // The database decides the expected result before the run: false for the first case and true
    // for the second, with an hour's margin for slow runs.
    const bool pending = value("SELECT (expires_at::timestamptz > now())::text FROM invitations WHERE id = $1",
                               db::pg::Params().add(id)) == "true";

    // Answers are read back by position, 0 to 3 for the listings and 4 for the acceptance, so a
    // change to this list must be carried into the indexes below.
    const auto run = run_on_desktop(
        c.desktop,
        {as(admin, "get_pending_invitations"), as(admin, "get_tenant_invitations", {{"tenantId", tenant}}),
         as(operator_, "dev_list_tenant_invitations", {{"tenantId", tenant}}),
         as(invitee, "get_my_pending_invitations"), as(invitee, "accept_org_invitation", {{"invitationId", id}})},
        {"DEV_ACCOUNT_EMAILS=" + operator_.email});
    ASSERT_EQ(run.answers.size(), 5u);
    // This proves that the shifted clock took effect; with an unshifted desktop the remaining
    // checks would pass without testing anything.
    ASSERT_TRUE(off_by(run, c.skew)) << run.skew.count();
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(run.answers[i].ok) << i << " " << run.answers[i].text();
      EXPECT_EQ(lists(run.answers[i].body, id), pending) << i << " " << run.answers[i].text();
    }
    const auto& accepted = run.answers[4];
    if (pending) {
      EXPECT_TRUE(accepted.ok && accepted.body == true) << accepted.text();
      // A stamp taken from the desktop's clock would be about 86400 seconds away from the
      // database's now.
      EXPECT_LT(std::abs(db_seconds_from_now("invitations", "accepted_at", "id", id)), kSlackSeconds);
    } else {
      // An expired invitation is answered as if it did not exist, and the row must stay
      // unaccepted.
      EXPECT_EQ(accepted.text(), "(refused) \"Invitation not found\"");
      EXPECT_EQ(value("SELECT coalesce(accepted_at, 'none') FROM invitations WHERE id = $1", db::pg::Params().add(id)),
                "none");
    }
    // The membership row must agree with the answer: one after an acceptance, none after a
    // refusal.
    EXPECT_EQ(value("SELECT count(*) FROM user_tenants WHERE user_id = $1 AND tenant_id = $2",
                    db::pg::Params().add(invitee.id).add(tenant)),
              pending ? "1" : "0");
  }
}

TEST(SkewedDesktopInvitations, ANewOneExpiresAWeekAfterTheDatabasesNow) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.desktop);
    const auto tenant = add_tenant("Harbour Law");
    const auto admin = person(tenant, "admin");
    const auto run = run_on_desktop(
        c.desktop,
        {as(admin, "send_invitation", {{"email", "new-" + core::random_uuid() + "@client.test"}, {"role", "member"}})});
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(off_by(run, c.skew)) << run.skew.count();
    ASSERT_TRUE(run.answers[0].ok) << run.answers[0].text();
    const auto id = run.answers[0].body["id"].get<std::string>();
    const double expires = db_seconds_from_now("invitations", "expires_at", "id", id);
    // Expiry is measured after the insert, so a little of the 604800 seconds has already gone, and
    // the upper bound can be exact. Desktop time would give about 518400 or 691200 instead.
    EXPECT_GT(expires, 7 * 86400 - kSlackSeconds);
    EXPECT_LE(expires, 7 * 86400);
    EXPECT_LT(std::abs(db_seconds_from_now("invitations", "created_at", "id", id)), kSlackSeconds);
    // Stored as the times of every other row are written, and answered as stored.
    for (const char* column : {"expires_at", "created_at"}) {
      const auto stored = value(fmt::format("SELECT {} FROM invitations WHERE id = $1", column), db::pg::Params().add(id));
      const auto at = core::parse_rfc3339(stored);
      ASSERT_TRUE(at) << stored;
      // Parsing and formatting again must reproduce the stored text exactly, which fixes its
      // format as well as its instant.
      EXPECT_EQ(core::rfc3339_utc(*at), stored);
      EXPECT_EQ(run.answers[0].body[column], stored);
    }
  }
}

TEST(SkewedDesktopInvitations, AFirstSignInTakesOnlyAnInvitationTheDatabasesClockKeepsPending) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.desktop);
    const auto tenant = add_tenant("Harbour Law");
    const auto admin = person(tenant, "admin");
    // No user or mapping is created for this address and subject, so the invitation is the only
    // thing that can give the newcomer an account.
    const auto email = "first-" + core::random_uuid() + "@client.test";
    const auto id = invitation(tenant, admin.id, email, c.expires_in);
    const bool pending = value("SELECT (expires_at::timestamptz > now())::text FROM invitations WHERE id = $1",
                               db::pg::Params().add(id)) == "true";
    const auto subject = "idp|new-" + core::random_uuid();

    const auto run = run_on_desktop(c.desktop, {{.command = "auth_get_session", .subject = subject, .email = email}});
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(off_by(run, c.skew)) << run.skew.count();
    const auto& a = run.answers[0];
    if (pending) {
      ASSERT_TRUE(a.ok) << a.text();
      // The session must open in the inviting tenant, and the user row and the accepted stamp must
      // have been written by the same sign-in.
      EXPECT_EQ(a.body["tenant"]["id"], tenant) << a.text();
      EXPECT_EQ(value("SELECT count(*) FROM users WHERE email = $1 AND tenant_id = $2",
                      db::pg::Params().add(email).add(tenant)),
                "1");
      EXPECT_EQ(value("SELECT (accepted_at IS NOT NULL)::text FROM invitations WHERE id = $1", db::pg::Params().add(id)),
                "true");
    } else {
      // Not invited, not self-registered and of no organisation: no account is made.
      EXPECT_FALSE(a.ok) << a.text();
      // The count is not limited to the tenant, so an account made anywhere for this address would
      // fail the test.
      EXPECT_EQ(value("SELECT count(*) FROM users WHERE email = $1", db::pg::Params().add(email)), "0");
      // A refused sign-in must also leave the invitation unused.
      EXPECT_EQ(value("SELECT (accepted_at IS NULL)::text FROM invitations WHERE id = $1", db::pg::Params().add(id)),
                "true");
    }
  }
}

}  // namespace
