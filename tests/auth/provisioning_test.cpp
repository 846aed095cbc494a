// Identity provisioning on a real PostgreSQL: the mapped, invitation, organisation and
// self-registration paths with the rows and roles they write, and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/provisioning.h"
#include "support/pg_server.h"

namespace {

using test_support::PgServer;

class Provisioning : public ::testing::Test {
 protected:
  // The same fixed ids are inserted before each test, which relies on create_database handing out
  // an empty database. A fatal failure in here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
    url = PgServer::get().create_database("kv_provision");
    auto db = db::app_db::init_app_database(url);
    ASSERT_TRUE(db) << db.error().text();
    // The result object ends with SetUp, and this shared pointer keeps the pool alive for the
    // test.
    pool = db->pool;
    ASSERT_TRUE(PgServer::exec(url, R"(
      INSERT INTO tenants (id, name, created_at, updated_at) VALUES ('t-acme', 'Acme', 'x', 'x');
      INSERT INTO users (id, tenant_id, email, first_name, last_name, role) VALUES ('u-boss', 't-acme', 'boss@acme.test', 'B', 'Oss', 'admin');
      INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id) VALUES ('org-acme', 'org', 't-acme');
      INSERT INTO invitations (id, tenant_id, email, role, invited_by, token, expires_at, created_at)
        VALUES ('i-1', 't-acme', 'new@x.test', 'viewer', 'u-boss', 'tok1', '2999-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
    )"));
  }
  // A query that yields no value gives "<error>", so the comparison fails with a visible mark.
  std::string q(const std::string& sql) { return PgServer::query_value(url, sql).value_or("<error>"); }

  // A plain member without organisation, verified address or self-registration. Tests switch on
  // what they need, so whatever admits a user stands in the test itself.
  auth::IdentityProfile profile(std::string sub, std::string email) {
    auth::IdentityProfile p;
    p.sub = std::move(sub);
    p.email = std::move(email);
    p.given_name = "Kim";
    p.family_name = "Lee";
    p.role = "member";
    return p;
  }
  db::app_db::DbResult<nlohmann::ordered_json> run(const auth::IdentityProfile& p) {
    return auth::sync_identity_user(*pool, p);
  }

  std::string url;
  std::shared_ptr<db::pg::Pool> pool;
};

TEST_F(Provisioning, InvitationIsTakenOnlyForAVerifiedExactAddress) {
  auto p = profile("sub-new", "New@x.test");
  // Verified on purpose, so that the capital N is the one thing keeping this user from the
  // invitation.
  p.email_verified = true;
  p.self_registered = true;
  auto r = run(p);  // letter case differs: a tenant of its own
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["tenant"]["name"], "Kim Lee's Organization");
  // The profile asks for member, but whoever founds a tenant by self-registration becomes its
  // admin.
  EXPECT_EQ((*r)["user"]["role"], "admin");
  EXPECT_EQ(q("SELECT accepted_at IS NULL FROM invitations WHERE id = 'i-1'"), "t");

  auto unverified = profile("sub-unverified", "new@x.test");
  unverified.self_registered = true;
  r = run(unverified);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE((*r)["tenant"]["id"], "t-acme");
  ASSERT_TRUE(PgServer::exec(url, "DELETE FROM user_tenants WHERE user_id IN (SELECT id FROM users WHERE email = 'new@x.test'); DELETE FROM users WHERE email = 'new@x.test'; DELETE FROM zitadel_mappings WHERE zitadel_id = 'sub-unverified'"));

  auto verified = profile("sub-invited", "new@x.test");
  verified.email_verified = true;
  verified.self_registered = true;
  r = run(verified);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["tenant"]["id"], "t-acme");
  // The role comes from the invitation, not from the profile's member. Self-registration was also
  // allowed here, so a matching invitation takes precedence over it.
  EXPECT_EQ((*r)["user"]["role"], "viewer");
  // Acceptance and membership must carry the same timestamp, which two separate clock readings
  // would not ensure.
  EXPECT_EQ(q("SELECT accepted_at = (SELECT joined_at FROM user_tenants WHERE role = 'viewer') FROM invitations WHERE id = 'i-1'"), "t");
  // Joins role and flag into one value. The cast to text spells the flag "true", where a plain
  // boolean comes back as "t".
  EXPECT_EQ(q("SELECT role || is_primary::text FROM user_tenants WHERE user_id = (SELECT local_id FROM zitadel_mappings WHERE zitadel_id = 'sub-invited')"), "viewertrue");
}

TEST_F(Provisioning, OrganisationMappingAndRefusals) {
  auto p = profile("sub-org", "org@x.test");
  p.org_id = "org-acme";
  // Differs from the default member and from a founder's admin, so the stored role can only have
  // come from the profile.
  p.role = "viewer";
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["tenant"]["id"], "t-acme");
  EXPECT_EQ(q("SELECT role FROM users WHERE email = 'org@x.test'"), "viewer");

  // Without self-registration, a missing organisation and an unmapped one end alike, and the check
  // after the loop shows that no user row is left behind.
  struct Case {
    std::optional<std::string> org;
  } refused[] = {{std::nullopt}, {"org-unknown"}};
  for (const auto& c : refused) {
    auto x = profile("sub-lost", "lost@x.test");
    x.org_id = c.org;
    auto got = run(x);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Record not found");
  }
  EXPECT_EQ(q("SELECT count(*) FROM users WHERE email = 'lost@x.test'"), "0");
}

TEST_F(Provisioning, SelfRegistrationNeverRepointsAnOrganisation) {
  auto p = profile("sub-founder", "founder@x.test");
  p.self_registered = true;
  // This organisation already belongs to t-acme. Pointing its mapping at the founder's new tenant
  // would send later sign-ins from that organisation to the wrong tenant.
  p.org_id = "org-acme";
  // An empty company name counts as none, so the tenant is named after the person.
  p.company_name = "";
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["tenant"]["name"], "Kim Lee's Organization");
  EXPECT_EQ(q("SELECT local_id FROM zitadel_mappings WHERE zitadel_id = 'org-acme'"), "t-acme");
}

TEST_F(Provisioning, MappedUserWithNullIsActiveSignsIn) {
  auto p = profile("sub-null", "null@x.test");
  p.self_registered = true;
  // The first run creates the user and the mapping, so the second one takes the mapped path and
  // meets the NULL, which must read as active.
  ASSERT_TRUE(run(p));
  ASSERT_TRUE(PgServer::exec(url, "UPDATE users SET is_active = NULL WHERE email = 'null@x.test'"));
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["user"]["is_active"], true);
}

TEST_F(Provisioning, MappedPathRefreshesNamesTenantAndMembership) {
  auto p = profile("sub-m", "m@x.test");
  p.self_registered = true;
  p.given_name = "Unknown";
  ASSERT_TRUE(run(p));
  std::string user_id = q("SELECT local_id FROM zitadel_mappings WHERE zitadel_id = 'sub-m'");
  // Removes the membership but keeps user and mapping, so the next sign-in has to restore it.
  ASSERT_TRUE(PgServer::exec(url, "DELETE FROM user_tenants WHERE user_id = '" + user_id + "'"));

  // Neither self-registered nor in an organisation, so the mapping alone can let this profile in.
  auto again = profile("sub-m", "m2@x.test");
  again.company_name = "Real Co";
  auto r = run(again);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["user"]["email"], "m2@x.test");
  EXPECT_EQ((*r)["user"]["first_name"], "Kim");
  EXPECT_EQ((*r)["tenant"]["name"], "Real Co");
  // The restored membership takes admin from the stored user, not member from the profile.
  EXPECT_EQ(q("SELECT role || is_primary::text FROM user_tenants WHERE user_id = '" + user_id + "'"), "admintrue");
  EXPECT_EQ(q("SELECT (updated_at = (SELECT updated_at FROM tenants WHERE name = 'Real Co'))::text FROM users WHERE id = '" + user_id + "'"), "true");
  // Signing in again with the membership in place must not add a second row.
  ASSERT_TRUE(run(again));
  EXPECT_EQ(q("SELECT count(*) FROM user_tenants WHERE user_id = '" + user_id + "'"), "1");

  // The mapping stays and now points to a user that is gone. Such a sign-in is refused, and the
  // user is not created anew.
  ASSERT_TRUE(PgServer::exec(url, "DELETE FROM user_tenants WHERE user_id = '" + user_id + "'; DELETE FROM users WHERE id = '" + user_id + "'"));
  auto gone = run(again);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Record not found");
}

}  // namespace
