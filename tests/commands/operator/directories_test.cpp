// The tenant and user directories on a database of their own holding a few hundred tenants
// and users: paging, totals, search and ordering as a table of cases, and the page bounds.
#include "fixture.h"

namespace dev_test {
namespace {

// Runs the directory commands as an operator against a database that is created and seeded once
// for the whole suite, then shared by its tests. Each test's SetUp puts that database into the
// state the commands read, and the case tables compare totals and page contents with what the seed
// must yield. Creation times rise with the row number, so newest-first pages can be worked out by
// hand. Because the rows are shared, a test that changes them has to put them back, as the orphan
// helper does in its destructor.
constexpr int kFirms = 300;
// Both counts must equal the generate_series bounds in the seed, which are written out there as
// 300 and 400. They also have to stay below 1000: lpad to three places cuts longer numbers, so
// 1000 would become 100 and repeat an id.
constexpr int kPeople = 400;

// Names of the special rows, oldest first, before the generated ones.
const char* kSeed = R"sql(
INSERT INTO tenants (id, name, created_at, updated_at) VALUES
  ('t-acme', 'Acme Legal Group', '2023-01-01T00:00:01+00:00', '2023-01-01T00:00:01+00:00'),
  ('t-aid', 'legal aid society', '2023-01-01T00:00:02+00:00', '2023-01-01T00:00:02+00:00'),
  ('t-harbour', 'Harbour LAW', '2023-01-01T00:00:03+00:00', '2023-01-01T00:00:03+00:00');
INSERT INTO tenants (id, name, created_at, updated_at)
  SELECT 'firm-' || lpad(i::text, 3, '0'), 'Firm ' || lpad(i::text, 3, '0'),
         to_char(timestamp '2024-01-01' + i * interval '1 minute', 'YYYY-MM-DD"T"HH24:MI:SS"+00:00"'), ''
  FROM generate_series(1, 300) i;
INSERT INTO users (id, tenant_id, email, first_name, last_name, role, is_active, created_at, updated_at) VALUES
  ('u-ada', 't-acme', 'ada@acme.test', 'Ada', 'Marsh', 'admin', false, '2023-01-01T00:00:01+00:00', ''),
  ('u-bo', 't-harbour', 'bo@harbour.test', 'Bo', 'Ada Marsh', 'member', true, '2023-01-01T00:00:02+00:00', '');
INSERT INTO users (id, tenant_id, email, first_name, last_name, role, is_active, created_at, updated_at)
  SELECT 'person-' || lpad(i::text, 3, '0'), 'firm-' || lpad((1 + i % 300)::text, 3, '0'),
         'person' || lpad(i::text, 3, '0') || '@example.test', 'First' || i, 'Last' || i, 'member', true,
         to_char(timestamp '2024-06-01' + i * interval '1 minute', 'YYYY-MM-DD"T"HH24:MI:SS"+00:00"'), ''
  FROM generate_series(1, 400) i;
INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary)
  SELECT 'm-' || u.id, u.id, u.tenant_id, 'member', true FROM users u;
INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary) VALUES ('m-extra', 'u-bo', 't-acme', 'viewer', false);
UPDATE tenants SET created_at = '2022-01-01T00:00:00+00:00' WHERE id = 'global';
)sql";

class DirectoriesTest : public DevTest {
 protected:
  // Without a server this leaves the pool null, and a failed initialisation does the same because
  // db_ is assigned only after the check. SetUp tests for that null.
  static void SetUpTestSuite() {
    auto& server = test_support::PgServer::get();
    if (!server.available()) return;
    url_ = server.create_database("dev_directories");
    auto app = db::app_db::init_app_database(url_);
    ASSERT_TRUE(app) << app.error().text();
    db_ = *app;
    ASSERT_TRUE(test_support::PgServer::exec(url_, kSeed));
  }
  // The pool may never have been opened, hence the check. Resetting db_ drops the suite's handle
  // here instead of at static destruction.
  static void TearDownTestSuite() {
    if (db_.pool) db_.pool->close();
    db_ = {};
  }
  void SetUp() override {
    DevTest::SetUp();
    // Stops each test with a plain failure when the suite's database was not set up, before a
    // command can use the null pool.
    ASSERT_NE(db_.pool, nullptr);
    state->app_db = db_;  // the operator signs in against the shared database; rows come from here
    as_operator();
  }
  // Collects one field of every row in page order. The field must be a string in each row, since
  // the conversion throws on null; an empty page gives an empty vector, which matches the {} in
  // the cases.
  static std::vector<std::string> column(const json& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[key]);
    return out;
  }
  // Pads as the seed's lpad does: firm(7) is "Firm 007".
  static std::string firm(int i) { return fmt::format("Firm {:03}", i); }

  static inline std::string url_;
  static inline db::app_db::AppDatabase db_;
};

TEST_F(DirectoriesTest, TenantPagesTotalsAndSearch) {
  // 300 generated firms, the three named ones and "global", 304 in all. Offset 20 therefore starts
  // at firm 280, and offset 301 skips the firms and Harbour LAW, leaving three rows although the
  // limit is 20.
  const int all = kFirms + 4;  // with the system tenant "global", the oldest here
  struct Case {
    const char* what;
    json args;
    int total;
    std::vector<std::string> names;  // expected page; {"50 newest"}: the default page
  } cases[] = {
      {"no arguments: the 50 newest", json::object(), all, {"50 newest"}},
      {"a middle page", {{"limit", 3}, {"offset", 20}}, all, {firm(280), firm(279), firm(278)}},
      {"the last page reaches the oldest", {{"limit", 20}, {"offset", all - 3}}, all,
       {"legal aid society", "Acme Legal Group", "Global System Tenant"}},
      {"limit 0", {{"limit", 0}}, all, {}},
      {"offset at the total", {{"offset", all}}, all, {}},
      {"nulls are the defaults", {{"limit", nullptr}, {"offset", nullptr}, {"search", nullptr}}, all, {"50 newest"}},
      {"capitals find any case", {{"search", "LEGAL"}}, 2, {"legal aid society", "Acme Legal Group"}},
      {"a leading blank is kept", {{"search", " legal"}}, 1, {"Acme Legal Group"}},
      {"words inside a name", {{"search", "irm 29"}, {"limit", 3}}, 10, {firm(299), firm(298), firm(297)}},
      {"an empty search is every tenant", {{"search", ""}, {"limit", 1}}, all, {firm(300)}},
      {"% matches everything", {{"search", "%"}, {"limit", 1}}, all, {firm(300)}},
      {"_ matches any character", {{"search", "ha_bour"}}, 1, {"Harbour LAW"}},
      {"nothing matches", {{"search", "zzz"}}, 0, {}},
  };
  // Search text works as a case-insensitive pattern whose % and _ keep their wildcard meaning, and
  // blanks are not trimmed: " legal" misses the name that starts with the word. "irm 29" finds
  // firms 290 to 299, so the total is 10 while the page holds 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = ok("dev_list_tenants", c.args);
    EXPECT_EQ(list["total"], c.total);
    // "50 newest" is a marker, not a tenant name; such cases check the page's size and its two
    // ends instead of listing fifty names.
    if (c.names != std::vector<std::string>{"50 newest"}) {
      EXPECT_EQ(column(list["tenants"], "name"), c.names);
    } else {
      ASSERT_EQ(list["tenants"].size(), 50u);
      EXPECT_EQ(list["tenants"][0]["name"], firm(300));
      // Fifty rows down from 300 end at 300 - 49 = 251.
      EXPECT_EQ(list["tenants"][49]["name"], firm(251));
    }
  }
  // No match gives an empty array and a zero total, not null or an error.
  EXPECT_EQ(ok("dev_list_tenants", {{"search", "zzz"}}).dump(), R"({"tenants":[],"total":0})");
  auto acme = ok("dev_list_tenants", {{"search", "acme"}})["tenants"][0];
  // The count of 2 follows memberships: u-ada's own and the extra one of u-bo, whose user row
  // names t-harbour.
  EXPECT_EQ(acme.dump(),
            R"({"id":"t-acme","name":"Acme Legal Group","created_at":"2023-01-01T00:00:01+00:00","user_count":2,"claimed_leads_count":0})");
}

TEST_F(DirectoriesTest, UserPagesTotalsAndSearch) {
  // With 402 users, offset 10 starts at person 390, and offset 400 leaves just the two named
  // users, who are the oldest.
  const int all = kPeople + 2;
  struct Case {
    const char* what;
    json args;
    int total;
    std::vector<std::string> ids;
  } cases[] = {
      {"a middle page, newest first", {{"limit", 2}, {"offset", 10}}, all, {"person-390", "person-389"}},
      {"the oldest come last, inactive ones too", {{"offset", all - 2}}, all, {"u-bo", "u-ada"}},
      {"e-mail, first or last name", {{"search", "ADA"}}, 2, {"u-bo", "u-ada"}},
      {"each column on its own", {{"search", "ada marsh"}}, 1, {"u-bo"}},
      {"first name", {{"search", "first399"}}, 1, {"person-399"}},
      {"e-mail domain", {{"search", "@example.test"}, {"limit", 1}}, kPeople, {"person-400"}},
      {"nothing matches", {{"search", "nobody"}}, 0, {}},
  };
  // "ADA" finds u-bo through the last name "Ada Marsh". "ada marsh" finds u-bo alone, because
  // u-ada has the two words in separate columns and the columns are not joined for the search.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = ok("dev_list_users", c.args);
    EXPECT_EQ(list["total"], c.total);
    EXPECT_EQ(column(list["users"], "id"), c.ids);
  }
  auto first = ok("dev_list_users", json::object());
  EXPECT_EQ(first["users"].size(), 50u);
  // Person 400 belongs to firm 1 + 400 % 300 = 101 and was created 400 minutes after midnight, at
  // 06:40.
  EXPECT_EQ(first["users"][0].dump(),
            R"({"id":"person-400","email":"person400@example.test","first_name":"First400","last_name":"Last400",)"
            R"("role":"member","tenant_id":"firm-101","tenant_name":"Firm 101","created_at":"2024-06-01T06:40:00+00:00"})");
}

TEST_F(DirectoriesTest, PageBoundsAreCheckedAfterTheGuard) {
  // All these values fit an i32, so they pass argument parsing and it is the page check that
  // refuses them.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"limit", -1}}, "Limit must be between 0 and 1000, not -1"},
      {{{"limit", 1001}}, "Limit must be between 0 and 1000, not 1001"},
      {{{"limit", 2147483647}}, "Limit must be between 0 and 1000, not 2147483647"},
      {{{"offset", -5}}, "Offset must not be negative, not -5"},
  };
  for (const auto& name : {"dev_list_tenants", "dev_list_users"}) {
    for (const auto& c : cases) EXPECT_EQ(error(name, c.args), c.error) << name << c.args.dump();
    // The largest accepted limit and offset add up to more than an i32 holds, and the answer must
    // still be an empty page. The rows are the first member of the reply, so begin() reaches them
    // under either name, "tenants" or "users".
    EXPECT_EQ(ok(name, {{"limit", 1000}, {"offset", 2147483647}}).begin().value().size(), 0u);
  }
  sign_in(admin);
  // The same bad limit now gets the guard's text, so a caller without access learns nothing about
  // the bounds.
  EXPECT_EQ(error("dev_list_users", {{"limit", -1}}), "Access denied: Dev account required");
}

TEST_F(DirectoriesTest, MembersComeByMembershipWithTheirRoleThere) {
  // u-bo appears here only through the extra membership row, which makes the role "viewer"; the
  // tenant id and name still come from the user's own row.
  auto members = ok("dev_get_tenant_users", {{"tenantId", "t-acme"}});
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["id"], "u-ada");
  EXPECT_EQ(members[1]["id"], "u-bo");
  EXPECT_EQ(members[1]["role"], "viewer") << "the role in the tenant asked for";
  EXPECT_EQ(members[1]["tenant_id"], "t-harbour") << "the member's own current tenant";
  EXPECT_EQ(members[1]["tenant_name"], "Harbour LAW");
  // An unknown tenant is an empty list, not an error.
  EXPECT_EQ(ok("dev_get_tenant_users", {{"tenantId", "no-such"}}), json::array());
}

// Drops the users' tenant key for the orphan row of one test; the row goes and the key comes
// back when it ends, also when an assertion ends it early.
struct OrphanedUser {
  explicit OrphanedUser(const std::string& url) : url(url) {
    // The key has to go before the insert, since no tenant "gone" exists. The outcome is kept in a
    // field because ASSERT macros cannot be used in a constructor; the test asserts it instead.
    ok = test_support::PgServer::exec(url,
        "ALTER TABLE users DROP CONSTRAINT IF EXISTS users_tenant_id_fkey;"
        "INSERT INTO users (id, tenant_id, email, first_name, last_name, role, created_at) "
        "VALUES ('u-orphan', 'gone', 'orphan@x.test', 'Or', 'Phan', 'member', '2022-01-01T00:00:00+00:00')").has_value();
  }
  ~OrphanedUser() {
    // The row is deleted first: adding the foreign key checks existing rows and would fail on the
    // orphan. The key gets its old name back, so a later DROP by that name finds it. A row left
    // behind would also raise the user total to 403.
    auto restored = test_support::PgServer::exec(url,
        "DELETE FROM users WHERE id = 'u-orphan';"
        "ALTER TABLE users ADD CONSTRAINT users_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenants(id)");
    // EXPECT, unlike ASSERT, is allowed in a destructor, so a failed restore is still reported.
    EXPECT_TRUE(restored) << restored.error().text;
  }
  std::string url;
  bool ok = false;
};

TEST_F(DirectoriesTest, AUserWhoseTenantIsGoneShowsNoTenantName) {
  {
    // The inner block ends the orphan's life before the last check, which needs the key restored.
    OrphanedUser orphan(url_);
    ASSERT_TRUE(orphan.ok);
    // Both the single lookup and the list must keep a user without a tenant row and answer a null
    // name, not drop the user.
    EXPECT_EQ(ok("dev_get_user", {{"userId", "u-orphan"}})["tenant_name"], nullptr);
    EXPECT_EQ(ok("dev_list_users", {{"search", "orphan"}})["users"][0]["tenant_name"], nullptr);
  }
  // The key is back: a user of a missing tenant is refused again.
  EXPECT_FALSE(test_support::PgServer::exec(url_,
      "INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u-stray', 'gone', 's@x.test', 'S', 'T')"));
}

}  // namespace
}  // namespace dev_test
