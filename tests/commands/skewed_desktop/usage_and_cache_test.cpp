// The usage ledger and the shared result cache from desktops a day off the database's clock:
// a claim made on one desktop counts as today's on another, a cache entry lives until the
// database's clock passes its expiry, a summary is "today's" by the database's day, and a
// bundle computed on a desktop is stamped with the database's time.
#include "analytics/cache_key.h"
#include "codec/json.h"
#include "desktop.h"
#include "records/analytics.h"

namespace {

using namespace skewed_desktop;
using namespace users_fixture;
using std::chrono::hours;

struct Member {
  std::string tenant_id;
  std::string user_id;
  std::string subject;
};

// A new tenant and user for each case start with no claims, so the dashboard counts can be
// compared with exact numbers.
Member member() {
  Member m;
  m.tenant_id = add_tenant();
  m.user_id = add_user({.tenant_id = m.tenant_id});
  m.subject = "idp|" + m.user_id;
  add_mapping(m.subject, "user", m.user_id);
  return m;
}

Call as(const Member& m, std::string command, json args = json::object()) {
  return {.command = std::move(command), .args = std::move(args), .subject = m.subject};
}

// The database's current UTC day.
std::string db_day() { return value("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD')"); }

// The two desktops stand two days apart. If the claim were stamped or the day chosen by a
// desktop's clock, the reader would not find the claim under its own today.
TEST(SkewedDesktopUsage, AClaimCountsAsTodaysOnEveryDesktop) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  // An existing catalogue lead is enough: each case claims it for a new tenant, so the same lead
  // serves both.
  const auto lead = test_support::PgServer::query_value(leads_fixture::catalogue().owner_url, "SELECT min(id) FROM leads");
  ASSERT_TRUE(lead && !lead->empty());
  const struct {
    const char* claims;  // the desktop that claims
    const char* reads;   // the desktop that reads the dashboard
  } cases[] = {{"-1d", "+1d"}, {"+1d", "-1d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.claims) + " then " + c.reads);
    const auto m = member();
    const auto day = db_day();
    const auto claimed = run_on_desktop(c.claims, {as(m, "claim_leads", {{"leadIds", {std::stoll(*lead)}}})});
    ASSERT_EQ(claimed.answers.size(), 1u);
    ASSERT_TRUE(claimed.answers[0].ok) << claimed.answers[0].text();
    ASSERT_GT(std::chrono::abs(claimed.skew), hours(23));
    const auto read = run_on_desktop(c.reads, {as(m, "get_dashboard_stats")});
    ASSERT_EQ(read.answers.size(), 1u);
    ASSERT_GT(std::chrono::abs(read.skew), hours(23));
    // If midnight UTC passes between the claim and the read, the claim is rightly yesterday's and
    // the expected count is wrong. The skip returns from the whole test, so later cases do not run
    // either.
    if (db_day() != day) GTEST_SKIP() << "the database's UTC day changed during the test";

    const auto event = value("SELECT id FROM usage_events WHERE tenant_id = $1 AND event_type = 'lead_claim'",
                             db::pg::Params().add(m.tenant_id));
    EXPECT_LT(std::abs(db_seconds_from_now("usage_events", "created_at", "id", event)), kSlackSeconds);
    // The billing period is the UTC month of the database, not the desktop's month, which can
    // differ near a month's end.
    EXPECT_EQ(value("SELECT billing_period FROM usage_events WHERE id = $1", db::pg::Params().add(event)),
              value("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM')"));
    ASSERT_TRUE(read.answers[0].ok) << read.answers[0].text();
    EXPECT_EQ(read.answers[0].body["claimed_today"], 1) << read.answers[0].text();
    EXPECT_EQ(read.answers[0].body["claimed_this_month"], 1) << read.answers[0].text();
  }
}

// The test builds its cache key from the same filter text the command receives, so the planted
// entry lies where the command looks. The text must decode, since the results are dereferenced
// unchecked.
records::AnalyticsFilterRequest filter_of(const std::string& text) {
  return codec::decode<records::AnalyticsFilterArg>(*codec::parse_args(text))->filter;
}

// Stores a cache entry expiring at the database's now + `expires_in`.
void put_entry(const std::string& key, const std::string& data, const std::string& expires_in) {
  exec("INSERT INTO query_cache (cache_key, tenant_id, query_type, data_json, expires_at) VALUES ($1, 'global', "
       "'analytics', $2, $3)",
       db::pg::Params().add(key).add(data).add(db_time(expires_in)));
}

TEST(SkewedDesktopCache, AnEntryLivesUntilTheDatabasesClockPassesItsExpiry) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  const std::string stored = R"([{"label":"Stored","value":7}])";
  const struct {
    const char* desktop;
    const char* expires_in;
  } cases[] = {{"-1d", "-1 hour"}, {"+1d", "1 hour"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    const auto m = member();
    // A random court gives every case its own cache key and matches no catalogue lead, so a fresh
    // computation cannot return the planted row.
    const auto filter = R"({"courts":["skewed-)" + core::random_uuid() + R"("]})";
    const auto key = analytics::analytics_cache_key("analytics:by_type", filter_of(filter));
    put_entry(key, stored, c.expires_in);
    const bool live = value("SELECT (expires_at::timestamptz > now())::text FROM query_cache WHERE cache_key = $1",
                            db::pg::Params().add(key)) == "true";

    const auto run = run_on_desktop(c.desktop, {as(m, "analytics_get_filings_by_type", {{"filters", json::parse(filter)}})});
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_GT(std::chrono::abs(run.skew), hours(23));
    ASSERT_TRUE(run.answers[0].ok) << run.answers[0].text();
    // The comparison is text against text, so `stored` must keep the compact form that dump
    // writes. It works both ways: a live entry must be served and an expired one must not.
    EXPECT_EQ(run.answers[0].body.dump() == stored, live) << run.answers[0].text();
    if (!live) {
      // Computed afresh over the catalogue and stored for a year of the database's clock.
      const double expires = db_seconds_from_now("query_cache", "expires_at", "cache_key", key);
      // 8760 hours are 365 days, or 31536000 seconds. The read under the same key shows that the
      // recomputed result replaced the expired entry.
      EXPECT_GT(expires, 8760.0 * 3600 - kSlackSeconds);
      EXPECT_LE(expires, 8760.0 * 3600);
    }
  }
}

TEST(SkewedDesktopCache, ASummaryIsTodaysByTheDatabasesDay) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  const std::string stored =
      R"({"cases_filed_this_week":999,"cases_filed_this_month":0,"cases_filed_this_year":0,)"
      R"("avg_daily_criminal":0.0,"avg_daily_traffic":0.0,"avg_daily_civil":0.0})";
  // `written` never reaches the row; it only tells the database which day to compare, and the
  // expiry carries the age: -25 + 8760 = 8735 hours. A desktop a day behind sees that entry as an
  // hour old, and one a day ahead sees a new entry as yesterday's.
  const struct {
    const char* desktop;
    const char* written;     // from the database's now
    const char* expires_in;  // 8760 hours later
  } cases[] = {{"-1d", "-25 hours", "8735 hours"}, {"+1d", "0 hours", "8760 hours"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    const auto m = member();
    const auto filter = R"({"courts":["summary-)" + core::random_uuid() + R"("]})";
    const auto key = analytics::analytics_cache_key("analytics:summary", filter_of(filter));
    put_entry(key, stored, c.expires_in);
    const auto day = db_day();
    // Shifting the database's now by `written` and comparing UTC days gives false for 25 hours ago
    // at any time of day, and true for 0 hours.
    const bool today = value("SELECT (to_char((now() + CAST($1 AS interval)) AT TIME ZONE 'UTC', 'YYYY-MM-DD') = $2)::text",
                             db::pg::Params().add(c.written).add(day)) == "true";

    const auto run = run_on_desktop(c.desktop, {as(m, "analytics_get_summary", {{"filters", json::parse(filter)}})});
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_GT(std::chrono::abs(run.skew), hours(23));
    if (db_day() != day) GTEST_SKIP() << "the database's UTC day changed during the test";
    ASSERT_TRUE(run.answers[0].ok) << run.answers[0].text();
    EXPECT_EQ(run.answers[0].body.dump() == stored, today) << run.answers[0].text();
  }
}

TEST(SkewedDesktopCache, ABundleIsStampedWithTheDatabasesTime) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  for (const char* desktop : {"-1d", "+1d"}) {
    SCOPED_TRACE(desktop);
    const auto m = member();
    const auto filter = json{{"courts", {"bundle-" + core::random_uuid()}}};
    // The forced refresh asks for a bundle computed during this run, so its stamp can be compared
    // with the present.
    const auto run =
        run_on_desktop(desktop, {as(m, "analytics_get_dashboard_bundle", {{"filters", filter}, {"forceRefresh", true}})});
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_GT(std::chrono::abs(run.skew), hours(23));
    ASSERT_TRUE(run.answers[0].ok) << run.answers[0].text();
    const auto generated = run.answers[0].body["generated_at"].get<std::string>();
    // The stamp is taken from the answer, so the database itself subtracts its now from it and the
    // test machine's clock plays no part.
    const auto off = value("SELECT EXTRACT(EPOCH FROM CAST($1 AS timestamptz) - now())", db::pg::Params().add(generated));
    // std::stod throws on empty text, so a query that returned nothing must stop the test here
    // with the stamp in the message.
    ASSERT_FALSE(off.empty()) << generated;
    EXPECT_LT(std::abs(std::stod(off)), kSlackSeconds) << generated;
  }
}

}  // namespace
