// Memberships on a real database: the stored row, the primary mark kept whole by one
// transaction, the tenant list order, switching tenants and the member list.
#include <gtest/gtest.h>

#include "db/app_db/memberships.h"
#include "db/app_db/users.h"
#include "users_fixture.h"

namespace {

using namespace users_fixture;
namespace memberships = db::app_db::memberships;
using core::UserRole;

using MembershipsTest = RowsTest;

// Lists every tenant marked primary, joined by commas. Two marks would give two ids and fail a
// comparison with one, so the tests also notice a mark that was not cleared. The sort keeps the
// text stable.
std::string primary_tenants(const std::string& user_id) {
  return value("SELECT string_agg(tenant_id, ',' ORDER BY tenant_id) FROM user_tenants WHERE user_id = $1 AND is_primary",
               db::pg::Params().add(user_id));
}

TEST_F(MembershipsTest, RoleTextIsStoredUnchangedAndReadAsARole) {
  // The role read back can differ from the text: "Viewer" is recognised despite its capital, and
  // "owner" is read as Member.
  struct Case {
    const char* role;
    UserRole expected;
  } cases[] = {{"Viewer", UserRole::Viewer}, {"owner", UserRole::Member}, {"admin", UserRole::Admin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    auto tenant = add_tenant("Quay Partners");
    auto user = add_user({.tenant_id = tenant});
    auto m = memberships::add_membership(pool(), user, tenant, c.role, false);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->role, c.expected);
    EXPECT_EQ(m->tenant_name, "Quay Partners");
    EXPECT_EQ(m->user_id, user);
    EXPECT_EQ(m->tenant_id, tenant);
    EXPECT_FALSE(m->is_primary);
    // Reads the raw column, which must still say "owner" although the returned role is Member.
    EXPECT_EQ(value("SELECT role FROM user_tenants WHERE id = $1", db::pg::Params().add(m->id)), c.role);
  }
}

TEST_F(MembershipsTest, ReaddingUpdatesTheStoredRowAndReturnsItsId) {
  auto tenant = add_tenant();
  auto user = add_user({.tenant_id = tenant});
  auto first = memberships::add_membership(pool(), user, tenant, "member", false);
  ASSERT_TRUE(first) << first.error().text();
  auto second = memberships::add_membership(pool(), user, tenant, "viewer", false);
  ASSERT_TRUE(second) << second.error().text();
  // The same id shows that the row was updated in place, so ids held elsewhere stay valid.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->role, UserRole::Viewer);
  // Not strictly greater, because both calls may get the same time.
  EXPECT_GE(second->joined_at, first->joined_at);
  EXPECT_EQ(value("SELECT count(*) FROM user_tenants WHERE user_id = $1", db::pg::Params().add(user)), "1");
  // The returned time has to be the one in the table, not a value that was only worked out for the
  // reply.
  EXPECT_EQ(value("SELECT joined_at FROM user_tenants WHERE id = $1", db::pg::Params().add(first->id)),
            second->joined_at);
}

TEST_F(MembershipsTest, PrimaryMarkMovesAndIsNeverLost) {
  auto a = add_tenant("A");
  auto b = add_tenant("B");
  auto user = add_user({.tenant_id = a});
  // Gives the user a mark to lose; the steps below build on it in turn.
  ASSERT_TRUE(memberships::add_membership(pool(), user, a, "admin", true));
  EXPECT_EQ(primary_tenants(user), a);

  // A failed insert (no such tenant) leaves the old mark in place.
  auto failed = memberships::add_membership(pool(), user, "no-such-tenant", "member", true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Database error: "));
  // Moving the mark means clearing the old one as well. Were that kept when the insert fails, the
  // user would have no primary tenant at all.
  EXPECT_EQ(primary_tenants(user), a);

  // Re-adding the primary membership without the flag keeps its mark.
  auto readded = memberships::add_membership(pool(), user, a, "member", false);
  ASSERT_TRUE(readded);
  // The role changes to member, but false for the flag means "do not move the mark", not "take it
  // away".
  EXPECT_TRUE(readded->is_primary);
  EXPECT_EQ(primary_tenants(user), a);

  auto moved = memberships::add_membership(pool(), user, b, "member", true);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->is_primary);
  // Only b is listed, so the mark on a was cleared along with setting the new one.
  EXPECT_EQ(primary_tenants(user), b);
}

TEST_F(MembershipsTest, UserTenantsListPrimaryFirstThenByJoining) {
  auto t1 = add_tenant("First");
  auto t2 = add_tenant("Second");
  auto t3 = add_tenant("Third");
  auto user = add_user({.tenant_id = t1});
  // The joining months are January, March and February. Second joined last but leads as the
  // primary one; First and Third follow by date.
  add_member(user, t1, "admin", false, "2024-01-01T00:00:00+00:00");
  add_member(user, t2, "viewer", true, "2024-03-01T00:00:00+00:00");
  add_member(user, t3, "member", false, "2024-02-01T00:00:00+00:00");
  add_member(add_user({.tenant_id = t1}), t1, "admin");  // someone else's

  auto list = memberships::get_user_tenants(pool(), user);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].tenant_name, "Second");
  EXPECT_TRUE((*list)[0].is_primary);
  EXPECT_EQ((*list)[0].role, UserRole::Viewer);
  EXPECT_EQ((*list)[1].tenant_name, "First");
  EXPECT_EQ((*list)[2].tenant_name, "Third");

  auto none = memberships::get_user_tenants(pool(), "nobody");
  // An unknown user gives an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(MembershipsTest, SwitchingMovesMarkAndCurrentTenantTogether) {
  auto a = add_tenant("A");
  auto b = add_tenant("B");
  // This tenant exists but has no membership row for the user, so the refusal below is about
  // membership and not about a missing tenant.
  auto outside = add_tenant("C");
  auto user = add_user({.tenant_id = a});
  add_member(user, a, "admin", true);
  add_member(user, b, "viewer", false);

  ASSERT_TRUE(memberships::set_primary_tenant(pool(), user, b));
  EXPECT_EQ(primary_tenants(user), b);
  auto row = db::app_db::users::get_user(pool(), user);
  ASSERT_TRUE(row && *row);
  // The users row follows the switch: it takes the new tenant and also the role held there, so
  // admin in A becomes viewer in B.
  EXPECT_EQ((*row)->tenant_id, b);
  EXPECT_EQ((*row)->role, UserRole::Viewer);

  // Not a member: refused, and nothing changed.
  auto refused = memberships::set_primary_tenant(pool(), user, outside);
  ASSERT_FALSE(refused);
  // NotFound sets this refusal apart from a failed statement, which is reported as Database.
  EXPECT_EQ(refused.error().kind, db::app_db::DbError::Kind::NotFound);
  EXPECT_EQ(primary_tenants(user), b);
  // Checks the second half of the switch: the current tenant in users must stay in step with the
  // primary mark.
  EXPECT_EQ(value("SELECT tenant_id FROM users WHERE id = $1", db::pg::Params().add(user)), b);
}

TEST_F(MembershipsTest, TenantMembersCarryTheirRoleInThatTenant) {
  auto team = add_tenant("Team");
  auto elsewhere = add_tenant("Elsewhere");
  // Zoe is an admin in her own tenant but only a viewer in the team, so a role taken from the
  // wrong place would show.
  auto zoe = add_user({.tenant_id = elsewhere, .role = "admin", .first_name = "Zoe", .last_name = "Abel"});
  auto ada = add_user({.tenant_id = team, .first_name = "Ada", .last_name = "Young"});
  add_member(zoe, team, "viewer");
  add_member(zoe, elsewhere, "admin");
  add_member(ada, team, "ADMIN");
  add_user({.tenant_id = team});  // no membership row: not listed

  auto members = memberships::get_tenant_members(pool(), team);
  ASSERT_TRUE(members) << members.error().text();
  ASSERT_EQ(members->size(), 2u);
  // Ada comes first although Zoe was added before her and Abel sorts before Young, so neither
  // adding order nor last name decides.
  EXPECT_EQ((*members)[0].id, ada);
  EXPECT_EQ((*members)[0].role, UserRole::Admin);
  EXPECT_EQ((*members)[1].id, zoe);
  EXPECT_EQ((*members)[1].role, UserRole::Viewer);
  // Only the role is taken from the team membership; tenant_id still names her own current tenant.
  EXPECT_EQ((*members)[1].tenant_id, elsewhere);
}

}  // namespace
