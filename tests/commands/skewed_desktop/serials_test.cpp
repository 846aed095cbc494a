// Intelligent Mail serials from desktops a day off the database's clock: a serial stays taken
// for 45 days of the database's clock, whichever desktop's export asks for the next one.
#include <atomic>

#include "desktop.h"

namespace {

using namespace skewed_desktop;
using namespace users_fixture;
using std::chrono::hours;

// Lead ids rise by one, and a lead's two persons take id * 2 and id * 2 + 1. Lead 7600000 uses
// persons 15200000 and 15200001, and the next lead starts at 15200002, so they never overlap.
std::atomic<std::int64_t> next_lead{7'600'000};

// A catalogue lead with a validated, deliverable address and a claim of it by the user.
std::string add_piece(const std::string& tenant_id, const std::string& user_id) {
  const auto id = next_lead++;
  // The lead goes into the catalogue through its owner connection, while the claim below goes in
  // through the fixture's exec; the lead id and docket number link the two. Only the defendant has
  // an address.
  auto made = test_support::PgServer::exec(
      leads_fixture::catalogue().owner_url,
      fmt::format("INSERT INTO persons (id, given_name, surname, is_organization, street, city, state, zip, "
                  "validated_street, validated_city, validated_state, validated_zip, validated_zip4, address_deliverable) "
                  "VALUES ({0}, 'Dee', 'Fendant', false, '1 Main St', 'Town', 'PA', '19103', '1 MAIN ST', 'TOWN', 'PA', "
                  "'19103', '1234', true), ({1}, 'Pla', 'Intiff', false, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                  "NULL, NULL);\n"
                  "INSERT INTO leads (id, docket_number, case_type, filing_date, county, defendant_id, plaintiff_id, "
                  "phase1_status) VALUES ({2}, 'MJ-{2}', 'Criminal', '2023-03-15', 'Testcounty', {0}, {1}, 'complete');",
                  id * 2, id * 2 + 1, id));
  // An ASSERT cannot be used here because it returns without a value and this function returns a
  // string.
  EXPECT_TRUE(made) << (made ? "" : made.error().text);
  const auto claim = core::random_uuid();
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, validated) "
       "VALUES ($1, $2, $3, $4, $5, '2024-01-01T00:00:00+00:00', true)",
       db::pg::Params().add(claim).add(tenant_id).add(user_id).add(id).add("MJ-" + std::to_string(id)));
  return claim;
}

TEST(SkewedDesktopSerials, ASerialIsTakenFor45DaysOfTheDatabasesClock) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  // The desktop's own clock would give the opposite result in both cases. A day ahead, a serial
  // 44.5 days old looks 45.5 days old and would be released; a day behind, one 45.5 days old looks
  // 44.5 and would still be held.
  const struct {
    const char* desktop;
    std::int64_t held;  // a serial the tenant was given at the database's now + `given`
    const char* given;
  } cases[] = {
      // Still inside the 45 days: the next export continues after it.
      {"+1d", 5, "-44 days -12 hours"},
      // Past them: the numbering starts again at 1.
      {"-1d", 7, "-45 days -12 hours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    const auto tenant = add_tenant("Harbour Law", std::nullopt, "123456");
    const auto user = add_user({.tenant_id = tenant});
    const auto subject = "idp|" + user;
    add_mapping(subject, "user", user);
    // Serials are stored as nine digits with leading zeros, so 5 becomes 000000005. This row names
    // no claimed lead, which lets the queries by claim below find the export's own row.
    exec("INSERT INTO imb_serial_numbers (tenant_id, serial_number, created_at) VALUES ($1, $2, $3)",
         db::pg::Params().add(tenant).add(fmt::format("{:09}", c.held)).add(db_time(c.given)));
    const bool held = value("SELECT (created_at::timestamptz > now() - interval '45 days')::text FROM "
                            "imb_serial_numbers WHERE tenant_id = $1",
                            db::pg::Params().add(tenant)) == "true";
    const auto claim = add_piece(tenant, user);
    // The random name keeps cases and parallel runs from sharing a file; the same path is passed
    // as the argument and as the granted path.
    const auto path = ::testing::TempDir() + "skewed_serials_" + core::random_uuid() + ".csv";

    const auto run = run_on_desktop(c.desktop, {{.command = "export_claimed_leads_with_presort",
                                                 .args = {{"claimedLeadIds", {claim}},
                                                          {"filePath", path},
                                                          {"mailClass", "first-class"},
                                                          {"excludeNonDeliverable", true},
                                                          {"ruleIds", json::array()}},
                                                 .subject = subject,
                                                 .granted_path = path}});
    // Removing the file before the assertions means a failed check leaves nothing behind, and a
    // file that was never written is not an error here.
    std::filesystem::remove(path);
    ASSERT_EQ(run.answers.size(), 1u);
    // The absolute value accepts a shift in either direction, and the 23-hour limit leaves an hour
    // of tolerance on a one-day shift.
    ASSERT_GT(std::chrono::abs(run.skew), hours(23));
    ASSERT_TRUE(run.answers[0].ok) << run.answers[0].text();
    const auto given = value("SELECT serial_number FROM imb_serial_numbers WHERE tenant_id = $1 AND claimed_lead_id = $2",
                             db::pg::Params().add(tenant).add(claim));
    // The first case expects 000000006, following the held 5; the second expects 000000001,
    // because the old 7 no longer counts.
    EXPECT_EQ(given, fmt::format("{:09}", held ? c.held + 1 : 1));
    const auto id = value("SELECT id FROM imb_serial_numbers WHERE tenant_id = $1 AND claimed_lead_id = $2",
                          db::pg::Params().add(tenant).add(claim));
    // The new serial's 45 days start from this stamp, so it too must be the database's time.
    EXPECT_LT(std::abs(db_seconds_from_now("imb_serial_numbers", "created_at", "id", id)), kSlackSeconds);
  }
}

}  // namespace
