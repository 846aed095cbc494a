// Tenant rows on a real database: reading as stored and creating.
#include <gtest/gtest.h>

#include "db/app_db/tenants.h"
#include "users_fixture.h"

namespace {

using namespace users_fixture;
namespace tenants = db::app_db::tenants;

using TenantsTest = RowsTest;

TEST_F(TenantsTest, ReadsTheRowAsStored) {
  struct Case {
    // An absent address and an empty one are different values and must come back as such. The
    // mailer id "012345" would lose its leading zero if it were ever handled as a number.
    std::optional<std::string> address;
    std::optional<std::string> mailer_id;
  } cases[] = {{"1 Quay St, Portsmouth", "123456789"}, {std::nullopt, std::nullopt}, {"", "012345"}};
  for (const auto& c : cases) {
    auto id = add_tenant("Harbour Law", c.address, c.mailer_id);
    auto t = tenants::get_tenant(pool(), id);
    // Two layers are checked: the outer result says whether the read worked, the inner one whether
    // a row was found.
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(*t);
    EXPECT_EQ((*t)->id, id);
    EXPECT_EQ((*t)->name, "Harbour Law");
    EXPECT_EQ((*t)->address, c.address);
    EXPECT_EQ((*t)->usps_mailer_id, c.mailer_id);
    EXPECT_EQ((*t)->created_at, "2024-05-01T10:00:00+00:00");
    EXPECT_EQ((*t)->updated_at, "2024-05-02T11:00:00+00:00");
  }
}

TEST_F(TenantsTest, BuiltInTenantKeepsTheServersTimeText) {
  auto t = tenants::get_tenant(pool(), "global");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->name, "Global System Tenant");
  // This row was written by set-up, not by add_tenant, so its time has no fixed value to expect.
  // It is compared with the stored text, which must come through without being reformatted.
  EXPECT_EQ((*t)->created_at, value("SELECT created_at FROM tenants WHERE id = 'global'"));
}

TEST_F(TenantsTest, MissingTenantIsEmpty) {
  for (const char* id : {"", "no-such-tenant"}) {
    auto t = tenants::get_tenant(pool(), id);
    // A missing row is a successful read holding nothing, not an error.
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_FALSE(*t);
  }
}

TEST_F(TenantsTest, NullTimeFailsTheRead) {
  for (const char* column : {"created_at", "updated_at"}) {
    auto id = add_tenant();
    // A column name cannot be a bound parameter, so it is joined in from the fixed list above.
    // Each pass uses a new tenant, so only one of the two times is NULL at once.
    exec(std::string("UPDATE tenants SET ") + column + " = NULL WHERE id = $1", db::pg::Params().add(id));
    auto t = tenants::get_tenant(pool(), id);
    ASSERT_FALSE(t) << column;
    EXPECT_TRUE(t.error().text().starts_with("Database error: "));
  }
}

TEST_F(TenantsTest, CreatedTenantReadsBackEqual) {
  // Outer spaces and the non-ASCII letter must be kept: the name is neither trimmed nor altered.
  auto made = tenants::create_tenant(pool(), "  Ørsted & Daughters  ");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->name, "  Ørsted & Daughters  ");
  EXPECT_EQ(made->created_at, made->updated_at);
  EXPECT_TRUE(made->created_at.ends_with("+00:00"));
  auto read = tenants::get_tenant(pool(), made->id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->name, made->name);
  EXPECT_EQ((*read)->address, std::nullopt);
  EXPECT_EQ((*read)->usps_mailer_id, std::nullopt);
  // The time returned on creation must equal the stored text character for character, not merely
  // mean the same moment.
  EXPECT_EQ((*read)->created_at, made->created_at);
}

}  // namespace
