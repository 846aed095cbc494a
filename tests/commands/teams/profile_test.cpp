// The current user and tenant, the profile update and the administrators' organisation
// details and Mailer ID, through the dispatcher on a real database.
#include "core/uuid.h"
#include "fixture.h"

namespace teams_test {
namespace {

// Compared as an array, so the order of the fields counts as well as their names. The list has no
// password_hash, which makes the shape check fail if one is answered.
const json kUserKeys = {"id", "tenant_id", "email", "phone", "first_name", "last_name",
                        "role", "avatar_url", "is_active", "created_at", "updated_at"};
const json kTenantKeys = {"id", "name", "address", "usps_mailer_id", "created_at", "updated_at"};

json keys(const json& object) {
  json out = json::array();
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Here n counts pieces and not bytes: repeat("é", 100) is 100 characters but 200 bytes in UTF-8.
// The length cases below rely on that difference.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

using ProfileTest = TeamsTest;

TEST_F(ProfileTest, SignedOutReadsAreNullAndWritesRefused) {
  EXPECT_EQ(ok("get_current_user"), json(nullptr));
  EXPECT_EQ(ok("get_current_tenant"), json(nullptr));
  // An identity without a local user reads as signed out too.
  sign_in({.sub = "idp|nobody", .email = "nobody@example.test"});
  // The session is set, but its subject maps to no local user. The read gives null while the
  // updates below are refused.
  EXPECT_EQ(ok("get_current_user"), json(nullptr));
  EXPECT_EQ(error("update_user_profile", {{"firstName", "A"}, {"lastName", "B"}}), "Not authenticated");
  EXPECT_EQ(error("update_tenant_details", {{"name", "X"}}), "Not authenticated");
  // An empty object is valid here because the Mailer ID is optional, so the call gets as far as
  // the session check.
  EXPECT_EQ(error("update_tenant_mailer_id", json::object()), "Not authenticated");
  // Argument errors come before the guard.
  EXPECT_EQ(error("update_user_profile", {{"firstName", "A"}}),
            "invalid args `lastName` for command `update_user_profile`: command update_user_profile missing "
            "required key lastName");
}

// An outage is not a sign-out: the reads answer the database's text while the session stays.
TEST_F(ProfileTest, LostDatabaseIsAnErrorNotASignedOutNull) {
  auto tenant = add_tenant();
  auto p = person(tenant);
  sign_in(p);
  auto& server = test_support::PgServer::get();
  // A database of its own is created, connected to and then dropped. This leaves a handle that was
  // opened properly but has nothing behind it, without disturbing the shared one.
  auto url = server.create_database("profile_gone");
  auto gone = db::app_db::init_app_database(url);
  ASSERT_TRUE(gone) << gone.error().text();
  server.drop_database(url);
  // Commands take their database from this state, so swapping the handle is enough to make later
  // lookups fail.
  state->app_db = *gone;
  for (const char* name : {"get_current_user", "get_current_tenant"}) {
    SCOPED_TRACE(name);
    auto a = call(name);
    ASSERT_FALSE(a.ok) << a.body.dump();
    EXPECT_TRUE(a.error().starts_with("Database error: ")) << a.error();
  }
  // With the working database back, the same session must find the user again without a new
  // sign-in.
  state->app_db = shared_db().app;
  EXPECT_EQ(ok("get_current_user")["id"], p.id);  // the session was kept
  sign_out();
  // The handle that gave errors a moment ago is used once more. A null answer now shows that a
  // missing session is settled before the database is asked.
  state->app_db = *gone;
  EXPECT_EQ(ok("get_current_user"), json(nullptr));  // signed out: no lookup, still null
  EXPECT_EQ(ok("get_current_tenant"), json(nullptr));
}

TEST_F(ProfileTest, CurrentUserAndTenantHaveTheirShapeAndTheMembershipRole) {
  auto tenant = add_tenant("Harbour Law", "1 Dock St", "123456");
  // The users row says admin and the membership says viewer, so the role in the answer shows which
  // of the two was used. The hash is set so that the key comparison below has something to catch.
  auto viewer = person(tenant, "viewer", {.role = "admin", .password_hash = "$argon2id$secret"});
  sign_in(viewer);
  auto user = ok("get_current_user");
  EXPECT_EQ(keys(user), kUserKeys);
  EXPECT_EQ(user["id"], viewer.id);
  EXPECT_EQ(user["role"], "viewer");  // the membership, not the users row
  EXPECT_EQ(user["created_at"], "2024-05-01T10:00:00+00:00");
  auto t = ok("get_current_tenant");
  EXPECT_EQ(t, json({{"id", tenant}, {"name", "Harbour Law"}, {"address", "1 Dock St"}, {"usps_mailer_id", "123456"},
                     {"created_at", "2024-05-01T10:00:00+00:00"}, {"updated_at", "2024-05-02T11:00:00+00:00"}}));
  EXPECT_EQ(keys(t), kTenantKeys);

  // Without a membership in the current tenant the users row's role counts.
  auto other = add_tenant();
  // The user has a current tenant but no membership row in it. The stored "ADMIN" is lower-cased
  // like a membership role.
  auto loose = add_user({.tenant_id = other, .role = "ADMIN"});
  // Links the identity's subject to the user. Without this mapping the session would read as
  // signed out, as for "idp|nobody".
  add_mapping("idp|" + loose, "user", loose);
  sign_in({.sub = "idp|" + loose});
  EXPECT_EQ(ok("get_current_user")["role"], "admin");
}

TEST_F(ProfileTest, ProfileNamesAreTrimmedAndChecked) {
  auto tenant = add_tenant();
  auto p = person(tenant);
  sign_in(p);
  // The non-breaking space is outside ASCII, so trimming has to know Unicode white space for the
  // cases that use it.
  const std::string nbsp = "\u00a0";
  // Refused rows leave out the stored names, which are then empty and not looked at. The row with
  // an empty first name and 150 letters as the last shows that the required check comes before the
  // length check. The limit counts characters: 100 times "é" passes although it takes 200 bytes,
  // and 101 is refused.
  struct Case {
    std::string first, last;
    std::string error;  // empty: stored as first_stored/last_stored
    std::string first_stored, last_stored;
  } cases[] = {
      {"  Ada\t", "Marsh", "", "Ada", "Marsh"},
      {"Mary Ann", nbsp + "Lee" + nbsp, "", "Mary Ann", "Lee"},
      {"\u200bZed", "Lee", "", "\u200bZed", "Lee"},  // a zero-width space is no white space
      {"   ", "Lee", "First name and last name are required"},
      {nbsp + nbsp, "Lee", "First name and last name are required"},
      {"Ada", "", "First name and last name are required"},
      {"", repeat("x", 150), "First name and last name are required"},
      {"Ada", repeat("x", 100), "", "Ada", repeat("x", 100)},
      {"Ada", repeat("x", 101), "Name cannot exceed 100 characters"},
      {repeat("é", 100), "Lee", "", repeat("é", 100), "Lee"},
      {repeat("é", 101), "Lee", "Name cannot exceed 100 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.last);
    // Reset for each row, so a refusal can be recognised by the untouched "Before" and an accepted
    // name cannot be left over from the previous row.
    exec("UPDATE users SET first_name = 'Before', last_name = 'Before' WHERE id = $1", db::pg::Params().add(p.id));
    auto a = call("update_user_profile", {{"firstName", c.first}, {"lastName", c.last}});
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error);
      EXPECT_EQ(value("SELECT first_name FROM users WHERE id = $1", db::pg::Params().add(p.id)), "Before");
      continue;
    }
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.body["first_name"], c.first_stored);
    EXPECT_EQ(a.body["last_name"], c.last_stored);
    EXPECT_EQ(a.body["created_at"], "2024-05-01T10:00:00+00:00");
    // Comparing as text works because both times have the same layout, with the year first.
    EXPECT_GT(a.body["updated_at"].get<std::string>(), "2024-05-03T12:00:00+00:00");
    EXPECT_EQ(value("SELECT last_name FROM users WHERE id = $1", db::pg::Params().add(p.id)), c.last_stored);
  }
}

TEST_F(ProfileTest, OrganizationDetailsAreForAdminsOnly) {
  auto tenant = add_tenant("Team", "Old address", "123456");
  // The admin role in the users row must not help: the membership in the current tenant says
  // member, and that one counts.
  auto member = person(tenant, "member", {.role = "admin"});
  auto viewer = person(tenant, "viewer");
  // Admin elsewhere, member here: still refused.
  auto elsewhere = add_tenant();
  exec("INSERT INTO user_tenants (id, user_id, tenant_id, role) VALUES ($1, $2, $3, 'admin')",
       db::pg::Params().add(core::random_uuid()).add(member.id).add(elsewhere));
  for (const auto& p : {member, viewer}) {
    sign_in(p);
    // The empty name here and the five-digit ID below would fail validation too. The role refusal
    // must come first, so a non-admin gets no hint about the values.
    EXPECT_EQ(error("update_tenant_details", {{"name", ""}}), "Only admins can update organization details");
    EXPECT_EQ(error("update_tenant_mailer_id", {{"uspsMailerId", "12345"}}), "Only admins can update USPS Mailer ID");
  }
  // Joining the columns checks all three at once. In SQL a NULL part makes the whole text NULL, so
  // a cleared column would show as well.
  EXPECT_EQ(value("SELECT name || '|' || address || '|' || usps_mailer_id FROM tenants WHERE id = $1",
                  db::pg::Params().add(tenant)),
            "Team|Old address|123456");
}

TEST_F(ProfileTest, OrganizationDetailsAreTrimmedCheckedAndKeepTheMailerId) {
  auto tenant = add_tenant("Team", "Old address", "123456");
  auto admin = person(tenant, "admin", {.role = "member"});  // the membership makes the admin
  sign_in(admin);
  struct Case {
    json args;
    std::string error;
    json name, address;  // when accepted
  } cases[] = {
      {{{"name", "  Harbour Law\n"}, {"address", "  2 Pier Rd "}}, "", "Harbour Law", "2 Pier Rd"},
      {{{"name", "Harbour Law"}, {"address", " \t "}}, "", "Harbour Law", nullptr},
      {{{"name", "Harbour Law"}, {"address", nullptr}}, "", "Harbour Law", nullptr},
      {{{"name", "Harbour Law"}}, "", "Harbour Law", nullptr},
      {{{"name", repeat("é", 200)}}, "", repeat("é", 200), nullptr},
      {{{"name", repeat("a", 201)}}, "Organization name cannot exceed 200 characters"},
      {{{"name", " \u3000 "}}, "Organization name is required"},
      {{{"name", "Harbour\r\nBcc: x@evil.test"}}, "Organization name cannot contain line breaks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto a = call("update_tenant_details", c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.body["name"], c.name);
    EXPECT_EQ(a.body["address"], c.address);
    // This command rewrites name and address only; the Mailer ID has a command of its own and must
    // survive.
    EXPECT_EQ(a.body["usps_mailer_id"], "123456");
    EXPECT_EQ(a.body["created_at"], "2024-05-01T10:00:00+00:00");
    EXPECT_GT(a.body["updated_at"].get<std::string>(), "2024-05-02T11:00:00+00:00");
  }
  // A number is refused while the arguments are read, before the name checks, hence the different
  // form of the message.
  EXPECT_EQ(error("update_tenant_details", {{"name", 5}}).rfind("invalid args `name`", 0), 0u);
}

TEST_F(ProfileTest, MailerIdIsSixOrNineAsciiDigits) {
  auto tenant = add_tenant("Team", "Addr");
  sign_in(person(tenant, "admin"));
  // The length is checked after trimming, so " 123456 " is accepted. Inner characters count:
  // "123-45" has six characters but only five digits. The last two rows are six digits in other
  // scripts, refused because only ASCII digits are allowed.
  struct Case {
    // A discarded value cannot come from a valid argument, which leaves null free to be a case of
    // its own.
    json value;  // the uspsMailerId argument; discarded means absent
    json stored; // the answered value, or a string starting with "!" for the refusal
  } cases[] = {
      {" 123456 ", "123456"}, {"123456789", "123456789"}, {nullptr, nullptr}, {"   ", nullptr},
      {json::value_t::discarded, nullptr}, {"12345", "!"}, {"1234567", "!"}, {"12345678", "!"},
      {"12345678a", "!"}, {"123 456", "!"}, {"123-45", "!"}, {"１２３４５６", "!"}, {"١٢٣٤٥٦", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Starting from a set value in each row shows that null, blank and absent arguments really
    // clear the column, and that a refusal leaves it alone.
    exec("UPDATE tenants SET usps_mailer_id = '999999' WHERE id = $1", db::pg::Params().add(tenant));
    json args = json::object();
    // The key is left out altogether for a discarded value, so the command sees a missing argument
    // and not an invalid one.
    if (!c.value.is_discarded()) args["uspsMailerId"] = c.value;
    auto a = call("update_tenant_mailer_id", args);
    if (c.stored == "!") {
      EXPECT_EQ(a.error(), "USPS Mailer ID must be 6 or 9 digits");
      EXPECT_EQ(value("SELECT usps_mailer_id FROM tenants WHERE id = $1", db::pg::Params().add(tenant)), "999999");
      continue;
    }
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.body["usps_mailer_id"], c.stored);
    // The other details must stay as they were, the counterpart to the details update that keeps
    // the Mailer ID.
    EXPECT_EQ(a.body["name"], "Team");
    EXPECT_EQ(a.body["address"], "Addr");
  }
}

}  // namespace
}  // namespace teams_test
