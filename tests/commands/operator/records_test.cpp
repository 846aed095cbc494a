// Tenant and user administration through the dispatcher on a real database: create, update
// and show with the answers' texts for duplicates and missing rows.
#include <regex>

#include "core/uuid.h"
#include "fixture.h"

namespace dev_test {
namespace {

// Checks create, update and show by comparing a command's answer with a later show and with
// columns read by SQL. The fixture signs the operator in and wraps the request shapes, while each
// test keeps working on the rows it made, so the steps inside a test depend on their order. After
// a refused write the stored row is read again to prove that it kept its values.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Keys come out in the order the answer holds them, and arrays compare by position, so these
// checks pin the order of the fields as well as their names.
json keys(const json& object) {
  json out = json::array();
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class RecordsTest : public DevTest {
 protected:
  void SetUp() override {
    DevTest::SetUp();
    as_operator();
  }
  // A refusal is recorded by ok() and comes back as null; reading its id as a string then throws
  // and ends the test.
  json create_tenant(const std::string& name) { return ok("dev_create_tenant", {{"request", {{"name", name}}}}); }
  json create_user(const json& request) { return ok("dev_create_user", {{"request", request}}); }
  json user_request(const std::string& tenant, const std::string& email) {
    return {{"email", email}, {"first_name", "Cleo"}, {"last_name", "Ward"}, {"role", "Partner"}, {"tenant_id", tenant}};
  }
  // Column and table names cannot be bound as parameters and are pasted into the SQL, so pass only
  // literals for them; the id is bound.
  std::string stored(const std::string& column, const std::string& table, const std::string& id) {
    return value("SELECT " + column + " FROM " + table + " WHERE id = $1", db::pg::Params().add(id));
  }
};

TEST_F(RecordsTest, TenantsAreCreatedAndRenamedAsGivenAndShown) {
  auto made = create_tenant("  Brook & Vale ");
  EXPECT_EQ(keys(made), json({"id", "name", "created_at", "user_count", "claimed_leads_count"}));
  const std::string id = made["id"];
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_EQ(made["name"], "  Brook & Vale ");
  EXPECT_EQ(made["user_count"], 0);
  EXPECT_EQ(made["claimed_leads_count"], 0);
  // A new row carries one and the same time in both columns, which the rename check below relies
  // on.
  EXPECT_EQ(made["created_at"], stored("updated_at", "tenants", id));
  // Creating a tenant does not make the operator a member of it.
  EXPECT_EQ(value("SELECT count(*) FROM user_tenants WHERE tenant_id = $1", db::pg::Params().add(id)), "0");
  EXPECT_NE(create_tenant("  Brook & Vale ")["id"], id) << "the same name makes a second tenant";

  // A rename stores the name as sent, as a create does; a blank one is refused and the stored
  // name stays; no name leaves it.
  struct {
    json name;
    std::string stored;
    // Empty when the update is accepted. The rows run in order on one tenant, so `stored` carries
    // over: the name set by row one must survive rows two to five, until "Vale" replaces it. Row
    // four shows that a no-break space and an ideographic space count as blank too.
    std::string refusal;
  } renames[] = {
      {" Brook Vale LLP ", " Brook Vale LLP ", ""},
      {"", " Brook Vale LLP ", "Organization name is required"},
      {"   ", " Brook Vale LLP ", "Organization name is required"},
      {"\t\u00a0\u3000\n", " Brook Vale LLP ", "Organization name is required"},
      {nullptr, " Brook Vale LLP ", ""},
      {"Vale", "Vale", ""},
  };
  for (const auto& r : renames) {
    SCOPED_TRACE(r.name.dump());
    const json request = {{"request", {{"tenant_id", id}, {"name", r.name}}}};
    if (r.refusal.empty()) {
      EXPECT_EQ(ok("dev_update_tenant", request)["name"], r.stored);
    } else {
      EXPECT_EQ(error("dev_update_tenant", request), r.refusal);
    }
    EXPECT_EQ(stored("name", "tenants", id), r.stored);
  }
  EXPECT_EQ(stored("updated_at", "tenants", id), made["created_at"]) << "a rename keeps the times";
  // With the name key absent, the update changes nothing and answers just what a show does.
  EXPECT_EQ(ok("dev_get_tenant", {{"tenantId", id}}), ok("dev_update_tenant", {{"request", {{"tenant_id", id}}}}));

  EXPECT_EQ(error("dev_get_tenant", {{"tenantId", "no-such"}}), "Tenant not found");
  EXPECT_EQ(error("dev_update_tenant", {{"request", {{"tenant_id", "no-such"}, {"name", "X"}}}}),
            "Tenant not found after update");
  EXPECT_EQ(error("dev_update_tenant", {{"request", {{"tenant_id", "no-such"}}}}), "Tenant not found after update");
}

TEST_F(RecordsTest, TenantCountsAreMembershipsAndClaims) {
  const std::string tenant = create_tenant("Counted")["id"];
  // Counting current tenants would give 1 for this user alone; counting memberships gives the 2
  // added below.
  auto resident = add_user({.tenant_id = tenant});  // current tenant, but no membership
  (void)resident;
  add_member(operator_.id, tenant, "viewer");
  add_member(admin.id, tenant, "member");
  // One user holds all three claims, so a count of claimants would give 1 instead of 3.
  for (int lead = 1; lead <= 3; ++lead)
    exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) VALUES ($1, $2, $3, $4, 'D')",
         db::pg::Params().add(core::random_uuid()).add(tenant).add(admin.id).add(static_cast<std::int64_t>(lead)));
  auto shown = ok("dev_get_tenant", {{"tenantId", tenant}});
  EXPECT_EQ(shown["user_count"], 2);
  EXPECT_EQ(shown["claimed_leads_count"], 3);
}

TEST_F(RecordsTest, UsersAreCreatedUnchangedAndDuplicatesRefused) {
  const std::string email = core::random_uuid() + "@New.Firm";
  auto made = create_user(user_request(home, email));
  EXPECT_EQ(keys(made), json({"id", "email", "first_name", "last_name", "role", "tenant_id", "tenant_name", "created_at"}));
  const std::string id = made["id"];
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_EQ(made["email"], email);
  EXPECT_EQ(made["role"], "Partner");
  EXPECT_EQ(made["tenant_name"], "Operations");
  EXPECT_EQ(made["created_at"], stored("updated_at", "users", id));
  EXPECT_EQ(stored("is_active", "users", id), "t");
  EXPECT_EQ(value("SELECT count(*) FROM user_tenants WHERE user_id = $1", db::pg::Params().add(id)), "0");

  // Another letter case is another address; the same one, or an unknown tenant, is refused.
  auto upper = email;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(call("dev_create_user", {{"request", user_request(home, upper)}}).ok);
  EXPECT_EQ(error("dev_create_user", {{"request", user_request(home, email)}}).rfind("Database error: ", 0), 0u);
  // The leading "x" makes the address new, so the empty tenant id is the only thing left to
  // refuse.
  EXPECT_EQ(error("dev_create_user", {{"request", user_request("", "x" + email)}}).rfind("Database error: ", 0), 0u);
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE email = $1", db::pg::Params().add(email)), "1");

  EXPECT_EQ(ok("dev_get_user", {{"userId", id}}), made);
  EXPECT_EQ(error("dev_get_user", {{"userId", "no-such"}}), "User not found");
}

TEST_F(RecordsTest, UserUpdatesWriteTheGivenFieldsTogether) {
  auto user = person(home, "member", core::random_uuid() + "@firm.test");
  // Takes the fields by value, so adding the user id does not touch the caller's object.
  auto update = [&](json fields) {
    fields["user_id"] = user.id;
    return call("dev_update_user", {{"request", fields}});
  };
  // An empty string is a value and gets written, while null leaves the stored one: the first name
  // becomes "" and the last name stays "Marsh".
  auto a = update({{"role", "admin"}, {"first_name", ""}, {"last_name", nullptr}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.body["role"], "admin");
  EXPECT_EQ(a.body["first_name"], "");
  EXPECT_EQ(a.body["last_name"], "Marsh");
  EXPECT_EQ(value("SELECT role FROM user_tenants WHERE user_id = $1", db::pg::Params().add(user.id)), "member")
      << "the membership keeps its role";
  EXPECT_EQ(stored("updated_at", "users", user.id), "2024-05-03T12:00:00+00:00");

  // A refused last statement takes the earlier ones back with it.
  exec("ALTER TABLE users ADD CONSTRAINT dev_test_refused CHECK (last_name <> 'Refused')");
  auto refused = update({{"role", "viewer"}, {"first_name", "Kept?"}, {"last_name", "Refused"}});
  // Dropped before the assertion, which would leave the test on failure and keep the constraint on
  // the shared table for later tests.
  exec("ALTER TABLE users DROP CONSTRAINT dev_test_refused");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error().rfind("Database error: ", 0), 0u) << refused.error();
  auto now = ok("dev_get_user", {{"userId", user.id}});
  EXPECT_EQ(now["role"], "admin");
  EXPECT_EQ(now["first_name"], "");

  // No fields at all is accepted and answers the record as it stands.
  EXPECT_EQ(update(json::object()).body, now);
  EXPECT_EQ(error("dev_update_user", {{"request", {{"user_id", "no-such"}, {"role", "admin"}}}}),
            "User not found after update");
}

}  // namespace
}  // namespace dev_test
