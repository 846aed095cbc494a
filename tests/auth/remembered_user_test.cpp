// A command reads its user once, and that user holds only while the session is the one it was
// read for: a bulk validation held at its first lead's mark while the session ends, or another
// user of the same firm signs in, validates and charges nothing more for either user.
#include "../enrichment/enrich_fixture.h"

#include <chrono>
#include <thread>

#include "support/invoke.h"

namespace {

using namespace std::chrono_literals;

class RememberedUserTest : public enrich_fixture::RunTest {
 protected:
  // Waits until a statement of the application database waits for a table lock; false after 20 s.
  static bool someone_waits_for_a_table() {
    for (int i = 0; i < 400; ++i) {
      if (users_fixture::value("SELECT count(*)::text FROM pg_locks WHERE NOT granted AND locktype = 'relation' AND "
                               "database = (SELECT oid FROM pg_database WHERE datname = current_database())") != "0")
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The usage units of address validation charged to this user, as PostgreSQL holds them.
  static std::string units_of(const std::string& user_id) {
    return users_fixture::value(
        "SELECT coalesce(sum(quantity), 0)::text FROM usage_events WHERE user_id = $1 AND event_type = "
        "'address_validation'",
        db::pg::Params().add(user_id));
  }
};

TEST_F(RememberedUserTest, ABulkValidationStopsAtTheNextLeadWhenTheSessionChanges) {
  // Another user of the same firm, who could find and mark the same claims.
  const std::string other = users_fixture::add_user({.tenant_id = member.tenant_id});
  users_fixture::add_mapping("auth0|" + other, "user", other);
  struct Case {
    const char* what;
    bool other_signs_in;  // else the session only ends
  } cases[] = {{"signed out", false}, {"another user signed in", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    claimed_fixture::sign_in(member);
    // Validated in the catalogue already: no request, one unit and a mark each.
    const auto first = claim(enrich_fixture::add_lead({.validated = true, .deliverable = true}), true);
    const auto second = claim(enrich_fixture::add_lead({.validated = true, .deliverable = true}), true);
    const std::string member_units = units_of(member.user_id);

    auto tx = users_fixture::pool().begin();
    ASSERT_TRUE(tx);
    std::optional<db::pg::Transaction> blocker(std::move(*tx));
    // Reads go through; the first lead's mark waits, its unit charged already.
    ASSERT_TRUE(blocker->exec("LOCK TABLE claimed_leads IN EXCLUSIVE MODE"));
    auto late = test_support::invoke(d, "validate_addresses_bulk", ids_arg({first, second}));
    ASSERT_TRUE(someone_waits_for_a_table()) << "the validation is not waiting";

    claimed_fixture::sign_out();
    if (c.other_signs_in) test_support::sign_in("auth0|" + other);
    ASSERT_TRUE(blocker->commit());
    ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
    const auto reply = late.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "\"Not authenticated\"");

    // The mark sent before the change lands; the second lead is neither marked nor charged.
    EXPECT_TRUE(flag(first, "validated"));
    EXPECT_FALSE(flag(second, "validated"));
    EXPECT_EQ(units_of(member.user_id), std::to_string(std::stoi(member_units) + 1));
    EXPECT_EQ(units_of(other), "0");
    claimed_fixture::sign_out();
  }
}

}  // namespace
