// User rows with their membership role, and the identity-provider mapping, on a real database.
#include <gtest/gtest.h>

#include "db/app_db/users.h"
#include "users_fixture.h"

namespace {

using namespace users_fixture;
namespace users = db::app_db::users;
using core::UserRole;

using UsersTest = RowsTest;

TEST_F(UsersTest, ReadsEveryColumnOfTheRow) {
  auto tenant = add_tenant();
  // The tenant's fresh id is part of the email because emails are unique and the tests share one
  // database. The mixed case shows that the address is returned as stored, not lowered.
  auto id = add_user({.tenant_id = tenant,
                      .role = "member",
                      .email = "Ada.Marsh+" + tenant + "@Example.test",
                      .phone = "+1 555 0100",
                      .password_hash = "$argon2id$secret",
                      .avatar_url = "https://cdn.example.test/a.png"});
  auto user = users::get_user(pool(), id);
  ASSERT_TRUE(user) << user.error().text();
  ASSERT_TRUE(*user);
  const auto& u = **user;
  EXPECT_EQ(u.id, id);
  EXPECT_EQ(u.tenant_id, tenant);
  EXPECT_EQ(u.email, "Ada.Marsh+" + tenant + "@Example.test");
  EXPECT_EQ(u.phone, "+1 555 0100");
  EXPECT_EQ(u.password_hash, "$argon2id$secret");
  EXPECT_EQ(u.first_name, "Ada");
  EXPECT_EQ(u.last_name, "Marsh");
  EXPECT_EQ(u.role, UserRole::Member);
  EXPECT_EQ(u.avatar_url, "https://cdn.example.test/a.png");
  EXPECT_TRUE(u.is_active);
  EXPECT_EQ(u.created_at, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(u.updated_at, "2024-05-03T12:00:00+00:00");

  // Members not named here keep the UserRow defaults, so phone, password hash and avatar are
  // stored as NULL and must read as absent, not as empty strings.
  auto bare = users::get_user(pool(), add_user({.tenant_id = tenant, .is_active = false}));
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->phone, std::nullopt);
  EXPECT_EQ((*bare)->password_hash, std::nullopt);
  EXPECT_EQ((*bare)->avatar_url, std::nullopt);
  EXPECT_FALSE((*bare)->is_active);

  // A NULL is_active is an active user.
  auto unset = users::get_user(pool(), add_user({.tenant_id = tenant, .is_active = std::nullopt}));
  // The error is asked for only when the read failed; a read that succeeded but found no row has
  // none to give.
  ASSERT_TRUE(unset && *unset) << (unset ? "" : unset.error().text());
  EXPECT_TRUE((*unset)->is_active);
}

TEST_F(UsersTest, RoleIsTheCurrentTenantsMembershipElseTheUsersOwn) {
  // A membership in the user's current tenant wins over the user's own role, whether it lowers it
  // (admin to viewer) or raises it (member to admin). Case is ignored. An unknown membership role
  // such as "owner" gives Member and does not fall back to the user's own "viewer"; an empty role
  // with no membership gives Member as well.
  struct Case {
    const char* user_role;
    std::optional<const char*> current_membership;
    std::optional<const char*> other_membership;
    UserRole expected;
  } cases[] = {
      {"admin", "viewer", std::nullopt, UserRole::Viewer},
      {"ADMIN", std::nullopt, "viewer", UserRole::Admin},
      {"member", "Viewer", "admin", UserRole::Viewer},
      {"member", "Admin", std::nullopt, UserRole::Admin},
      {"viewer", "owner", std::nullopt, UserRole::Member},
      {"", std::nullopt, std::nullopt, UserRole::Member},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user_role) + " / " + c.current_membership.value_or("-") + " / " +
                 c.other_membership.value_or("-"));
    auto current = add_tenant();
    // The tenant stored on the user row is what makes a membership the current one.
    auto id = add_user({.tenant_id = current, .role = c.user_role});
    if (c.current_membership) add_member(id, current, *c.current_membership);
    // The second membership sits in a different tenant and must have no effect: "ADMIN" with only
    // a "viewer" membership elsewhere stays Admin.
    if (c.other_membership) add_member(id, add_tenant("Other"), *c.other_membership);
    auto user = users::get_user(pool(), id);
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->role, c.expected);
  }
}

TEST_F(UsersTest, MissingUserIsEmptyNotAnError) {
  // The last id would match every row if it were read as SQL; as a plain value it matches none.
  for (const char* id : {"", "no-such-user", "' OR '1'='1"}) {
    auto user = users::get_user(pool(), id);
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_FALSE(*user) << id;
  }
}

TEST_F(UsersTest, NullInARequiredColumnFailsTheRead) {
  auto tenant = add_tenant();
  for (const char* column : {"created_at", "updated_at"}) {
    SCOPED_TRACE(column);
    // A new user for each column keeps the other time filled, so the failure can only come from
    // the column under test.
    auto id = add_user({.tenant_id = tenant});
    exec(std::string("UPDATE users SET ") + column + " = NULL WHERE id = $1", db::pg::Params().add(id));
    auto user = users::get_user(pool(), id);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().kind, db::app_db::DbError::Kind::Database);
    EXPECT_TRUE(user.error().text().starts_with("Database error: ")) << user.error().text();
  }
}

TEST_F(UsersTest, MappingIsFoundOnlyWithItsEntityType) {
  auto tenant = add_tenant();
  auto user_id = add_user({.tenant_id = tenant});
  // Both subjects are built from fresh ids, so they cannot clash with mappings that other tests
  // leave in the shared database.
  auto user_subject = "auth0|" + user_id;
  auto org_subject = "org_" + tenant;
  add_mapping(user_subject, "user", user_id);
  add_mapping(org_subject, "org", tenant);

  // The same subject is asked for under both types, and only the type it was stored with finds it.
  // The type is compared exactly, so "USER" does not match "user".
  struct Case {
    std::string subject;
    std::string entity_type;
    std::optional<std::string> expected;
  } cases[] = {
      {user_subject, "user", user_id},
      {user_subject, "org", std::nullopt},
      {org_subject, "org", tenant},
      {org_subject, "user", std::nullopt},
      {"auth0|nobody", "user", std::nullopt},
      {user_subject, "USER", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject + " as " + c.entity_type);
    auto local = users::get_mapped_local_id(pool(), c.subject, c.entity_type);
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_EQ(*local, c.expected);
    // get_local_user_id must agree with the general lookup for type "user", including when nothing
    // is mapped.
    if (c.entity_type == "user") {
      auto same = users::get_local_user_id(pool(), c.subject);
      ASSERT_TRUE(same);
      EXPECT_EQ(*same, *local);
    }
  }
}

TEST_F(UsersTest, LostDatabaseIsADatabaseErrorWithoutCredentials) {
  auto& server = test_support::PgServer::get();
  // This test drops its database, so it makes one of its own; dropping the shared one would break
  // the tests that run after it.
  auto url = server.create_database("users_gone");
  auto app = db::app_db::init_app_database(url);
  ASSERT_TRUE(app) << app.error().text();
  server.drop_database(url);
  // The pool was opened while the database existed, so the loss only shows when it is used. The id
  // does not matter, as the read fails before any row could be found.
  auto user = users::get_user(*app->pool, "x");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind, db::app_db::DbError::Kind::Database);
  const auto text = user.error().text();
  EXPECT_TRUE(text.starts_with("Database error: ")) << text;
  // The URL's user:password part never shows.
  auto at = url.find('@');
  auto colon = url.find(':', std::string("postgresql://").size());
  // Without a password the first colon, if there is one, belongs to the port and comes after the
  // @, so there is nothing to look for.
  if (colon != std::string::npos && colon < at) {
    EXPECT_EQ(text.find(url.substr(colon + 1, at - colon - 1)), std::string::npos) << text;
  }
}

}  // namespace
