// JSON forms of the user, tenant, membership, invitation and session records.
#include <gtest/gtest.h>

#include "codec/json.h"
#include "records/users.h"

namespace {

using core::UserRole;

// The password hash holds a recognisable word that the first test searches for in the output. The
// missing phone and the false is_active show that null and false are written out rather than left
// off.
records::User sample_user() {
  return {.id = "u-1",
          .tenant_id = "t-1",
          .email = "ada@example.test",
          .phone = std::nullopt,
          .password_hash = "$argon2id$v=19$secret-hash",
          .first_name = "Ada",
          .last_name = "Marsh",
          .role = UserRole::Viewer,
          .avatar_url = "https://cdn.example.test/a.png",
          .is_active = false,
          .created_at = "2024-05-01T10:00:00+00:00",
          .updated_at = "2024-05-02T10:00:00.123+00:00"};
}

// The two times differ in form on purpose of the check: one has a space and no offset. Both must
// come out as they went in, and the quotes in the name must be escaped.
records::Tenant sample_tenant() {
  return {.id = "t-1",
          .name = "Harbour \"Law\"",
          .address = std::nullopt,
          .usps_mailer_id = std::nullopt,
          .created_at = "2024-05-01 10:00:00",
          .updated_at = "2024-05-01T10:00:00+00:00"};
}

// The role of an invitation is plain text, unlike the UserRole of a user, so "Owner" keeps its
// capital letter; so does the email. Passing no accepted_at gives a pending invitation.
records::Invitation sample_invitation(std::optional<std::string> accepted_at) {
  return {.id = "i-1",
          .tenant_id = "t-1",
          .email = "New@Example.test",
          .role = "Owner",
          .invited_by = "u-1",
          .token = "tok-1",
          .expires_at = "2024-05-08T10:00:00+00:00",
          .accepted_at = std::move(accepted_at),
          .created_at = "2024-05-01T10:00:00+00:00"};
}

TEST(UserRecords, UserIsWrittenWithoutThePasswordHash) {
  const auto text = codec::dump(records::encode(sample_user()));
  EXPECT_EQ(text,
            R"({"id":"u-1","tenant_id":"t-1","email":"ada@example.test","phone":null,"first_name":"Ada",)"
            R"("last_name":"Marsh","role":"viewer","avatar_url":"https://cdn.example.test/a.png","is_active":false,)"
            R"("created_at":"2024-05-01T10:00:00+00:00","updated_at":"2024-05-02T10:00:00.123+00:00"})");
  // The exact comparison above already fixes the output; these two searches state the rule by
  // itself, for the hash's value and for its key, and go on holding if a key is added.
  EXPECT_EQ(text.find("argon2id"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
}

TEST(UserRecords, RolesAreWrittenLowerCase) {
  // Only the first element names std::pair. The list's element type is deduced from it, and the
  // other two braces convert to that type.
  for (auto [role, text] : {std::pair{UserRole::Admin, "admin"}, {UserRole::Member, "member"}, {UserRole::Viewer, "viewer"}}) {
    auto user = sample_user();
    user.role = role;
    EXPECT_EQ(records::encode(user)["role"], text);
    records::UserTenant m{.id = "m", .user_id = "u", .tenant_id = "t", .tenant_name = "T", .role = role,
                          .is_primary = true, .joined_at = "j"};
    EXPECT_EQ(records::encode(m)["role"], text);
  }
}

TEST(UserRecords, TenantMembershipAndSession) {
  EXPECT_EQ(codec::dump(records::encode(sample_tenant())),
            R"({"id":"t-1","name":"Harbour \"Law\"","address":null,"usps_mailer_id":null,)"
            R"("created_at":"2024-05-01 10:00:00","updated_at":"2024-05-01T10:00:00+00:00"})");

  records::UserTenant m{.id = "m-1", .user_id = "u-1", .tenant_id = "t-1", .tenant_name = "Harbour",
                        .role = UserRole::Admin, .is_primary = true, .joined_at = "2024-05-01T10:00:00+00:00"};
  // A list goes through the vector overload of encode, which wraps the same object form in an
  // array.
  EXPECT_EQ(codec::dump(records::encode(std::vector{m})),
            R"([{"id":"m-1","user_id":"u-1","tenant_id":"t-1","tenant_name":"Harbour","role":"admin",)"
            R"("is_primary":true,"joined_at":"2024-05-01T10:00:00+00:00"}])");

  // The session nests both records under their own keys, user first. Comparing each part with its
  // separate encoding means the nested user leaves out the password hash as well.
  const auto session = records::encode(records::UserWithTenant{sample_user(), sample_tenant()});
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session.begin().key(), "user");
  EXPECT_EQ(codec::dump(session["user"]), codec::dump(records::encode(sample_user())));
  EXPECT_EQ(codec::dump(session["tenant"]), codec::dump(records::encode(sample_tenant())));
  // An empty list is written as [] and not as null.
  EXPECT_EQ(codec::dump(records::encode(std::vector<records::User>{})), "[]");
}

TEST(UserRecords, InvitationsPendingAcceptedAndWithDetails) {
  // Holds the seven members that come before accepted_at and ends in a comma. Each expectation
  // below puts the opening brace in front and adds accepted_at, created_at and what follows.
  const std::string nine =
      R"("id":"i-1","tenant_id":"t-1","email":"New@Example.test","role":"Owner","invited_by":"u-1",)"
      R"("token":"tok-1","expires_at":"2024-05-08T10:00:00+00:00",)";
  EXPECT_EQ(codec::dump(records::encode(sample_invitation(std::nullopt))),
            "{" + nine + R"("accepted_at":null,"created_at":"2024-05-01T10:00:00+00:00"})");
  EXPECT_EQ(codec::dump(records::encode(sample_invitation("2024-05-02T09:00:00+00:00"))),
            "{" + nine + R"("accepted_at":"2024-05-02T09:00:00+00:00","created_at":"2024-05-01T10:00:00+00:00"})");

  // The two details are appended to the invitation's own keys at the same level, not put around it
  // in a nested object.
  records::InvitationWithDetails d{sample_invitation(std::nullopt), "Harbour", "Iris Quill"};
  EXPECT_EQ(codec::dump(records::encode(std::vector{d})),
            "[{" + nine +
                R"("accepted_at":null,"created_at":"2024-05-01T10:00:00+00:00","tenant_name":"Harbour",)"
                R"("inviter_name":"Iris Quill"}])");
}

}  // namespace
