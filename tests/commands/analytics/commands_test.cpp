// The analytics commands through the dispatcher on a real application database (the shared
// result cache) and the known catalogue: hits, misses, bad entries, the summary's and bundle's
// day rule, forced refreshes, argument errors and the tenant's dashboard statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "analytics/analytics_catalogue.h"
#include "analytics/cache_key.h"
#include "analytics/cached.h"
#include "app/app_state.h"
#include "commands/analytics.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/cache.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "support/session.h"

namespace {

using codec::Json;
using users_fixture::exec;
using users_fixture::value;

// gtest builds a new fixture for each test, so `app` and `d` start fresh, while the leads
// catalogue is reached through `charts()` by every test here. A test that inserts leads there must
// delete them before it ends, or the counts expected elsewhere would shift. Cache entries are told
// apart by their filters, which is why several tests use a court or date range of their own.
class AnalyticsCommands : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so a catalogue that could not be
    // built is reported here once instead of as many wrong answers.
    ASSERT_EQ(analytics_fixture::charts().error, "");
    auto state = std::make_shared<AppState>();
    state->app_db = users_fixture::shared_db().app;
    state->leads_db = analytics_fixture::charts().db;
    app.manage(state);
    commands::register_analytics_commands(d);
  }
  // Drops the session a test may have opened, so that the next one starts signed out; the
  // dashboard statistics test relies on that for its first check.
  void TearDown() override { test_support::sign_out(); }

  // A failed call is recorded without stopping the test, and the caller then gets a
  // default-constructed Json. Code after a call to `ok` therefore still runs, including the
  // clean-up of inserted leads.
  Json ok(std::string_view command, const std::string& args) {
    auto r = d.call(command, args);
    EXPECT_TRUE(r.ok) << command << " " << args << ": " << r.body;
    return r.ok ? Json::parse(r.body) : Json();
  }
  // An error body that is a JSON string is unwrapped to its plain text; any other JSON body comes
  // back as it was sent, so a search for part of a message works on both.
  std::string error(std::string_view command, const std::string& args) {
    auto r = d.call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args << ": " << r.body;
    auto j = Json::parse(r.body);
    return j.is_string() ? j.get<std::string>() : r.body;
  }

  // `app` must stay declared before `d`: members are built in declaration order and destroyed in
  // reverse, and the dispatcher is constructed from the app.
  shell::App app{2};
  shell::Dispatcher d{app};
};

// `column` is pasted into the SQL text, so it can be an expression such as `tenant_id || '/' ||
// query_type`; pass it literals from the tests only. The key is bound as a parameter.
std::string entry(const std::string& key, std::string_view column = "data_json") {
  return value(fmt::format("SELECT {} FROM query_cache WHERE cache_key = $1", column), db::pg::Params().add(key));
}

// Stores an entry as if written `written_ago` before now; answers that write time.
core::TimePoint put_entry(const std::string& key, const std::string& data,
                          std::chrono::hours written_ago = std::chrono::hours(0)) {
  // The insert sets no write time. The age of an entry lives in its expiry alone, which is the
  // write time plus 8760 hours (365 days). With `written_ago` at 24 hours the expiry lies 8736
  // hours ahead, so the entry counts as written yesterday but is far from expired.
  const auto written = std::chrono::system_clock::now() - written_ago;
  const auto expires = written + std::chrono::hours(8760);
  // The upsert lets a test replace an entry that a command has already stored. On a conflict just
  // the data and the expiry change.
  exec("INSERT INTO query_cache (cache_key, tenant_id, query_type, data_json, expires_at) VALUES ($1, 'global', "
       "'analytics', $2, $3) ON CONFLICT (cache_key) DO UPDATE SET data_json = excluded.data_json, expires_at = "
       "excluded.expires_at",
       db::pg::Params().add(key).add(data).add(core::rfc3339_utc(expires)));
  return written;
}

// Decodes the bare filter object into the request type that the key functions take, so a test can
// work out the key a command should use. Both results are dereferenced without a check, so the
// text must be a valid filter.
records::AnalyticsFilterRequest filter_of(const std::string& json) {
  return codec::decode<records::AnalyticsFilterArg>(*codec::parse_args(json))->filter;
}

// "2024-05-01T13:04:05": the stamp to the second, which orders as text.
std::string to_second(std::string_view rfc3339) { return std::string(rfc3339.substr(0, 19)); }

// Whether the UTC day of `before` is still today; a test that checks "today" skips otherwise.
bool same_day(core::TimePoint before) { return core::day_key(before) == core::day_key(std::chrono::system_clock::now()); }

// The filter covers 1990, where the catalogue has no filings until this test adds one. The first
// answer is therefore an empty list, and a later answer that names Berks can only come from a new
// computation.
TEST_F(AnalyticsCommands, ChartIsStoredOnceForEveryTenantAndABadEntryIsRecomputed) {
  const std::string filters = R"({"date_from":"1990-01-01","date_to":"1990-12-31"})";
  const std::string args = R"({"filters":)" + filters + "}";
  const auto key = analytics::analytics_cache_key("analytics:by_county", filter_of(filters));
  // The command's own clock reading is unknown, so it is bracketed: the stored expiry must lie
  // between `before` and `after`, each moved on by 8760 hours. Cutting the stamps to seconds keeps
  // fractions out of the text comparison.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(ok("analytics_get_filings_by_county", args), Json::array());
  const auto after = std::chrono::system_clock::now();
  // An empty result is cached like any other, as the text `[]`; without that, filters that match
  // nothing would run their query on each call.
  EXPECT_EQ(entry(key), "[]");
  EXPECT_EQ(entry(key, "tenant_id || '/' || query_type"), "global/analytics");
  const auto expires = to_second(entry(key, "expires_at"));
  EXPECT_GE(expires, to_second(core::rfc3339_utc(before + std::chrono::hours(8760))));
  EXPECT_LE(expires, to_second(core::rfc3339_utc(after + std::chrono::hours(8760))));

  // A new filing does not show while the entry lives, whoever asks.
  const auto& catalogue = analytics_fixture::charts();
  // The filing date falls inside the filter's range, so a recomputed chart would show Berks with
  // 1. Getting the empty list again on the next call proves that the entry was served.
  analytics_fixture::owner_exec(catalogue, "INSERT INTO leads (id, county, filing_date, phase1_status) VALUES (9001, 'Berks', '1990-06-01', 'complete')");
  EXPECT_EQ(ok("analytics_get_filings_by_county", args), Json::array());
  // An entry that does not read back is a miss and is overwritten.
  for (const char* bad : {"", R"([{"label":"Berks","value":1.0}])", "{}"}) {
    // The expiry is left alone, so the miss can only be due to the data. Among the bad values are
    // a count written as 1.0 where an integer is expected and an object where a list is expected.
    // Each pass first spoils the good entry that the pass before it wrote back.
    exec("UPDATE query_cache SET data_json = $2 WHERE cache_key = $1", db::pg::Params().add(key).add(bad));
    // The comparison is on dumped text because that tells 1 from 1.0, the very difference one of
    // the bad values turns on.
    EXPECT_EQ(codec::dump(ok("analytics_get_filings_by_county", args)), R"([{"label":"Berks","value":1}])") << bad;
    EXPECT_EQ(entry(key), R"([{"label":"Berks","value":1}])");
  }
  // The checks above are non-fatal, so this line is reached even when one of them fails, and the
  // other tests do not see the extra lead.
  analytics_fixture::owner_exec(catalogue, "DELETE FROM leads WHERE id = 9001");
}

TEST_F(AnalyticsCommands, ArgumentsAreDecodedBeforeAnyWork) {
  // Each row pairs a call with a fragment of the message it must give. 2147483648 is one more than
  // a 32-bit signed integer holds, and 1.0 is refused although its value is whole: limits are not
  // converted from floating point or from text.
  struct Case {
    const char* command;
    const char* args;
    const char* error_part;
  } cases[] = {
      {"analytics_get_case_status", "{}", "missing required key filters"},
      {"analytics_get_case_status", R"({"filters":null})", "invalid type: null"},
      {"analytics_get_filings_by_type", R"({"filters":[]})", "invalid length 0"},
      {"analytics_get_filings_by_court", R"({"filters":{"counties":[1]}})", "invalid type"},
      {"analytics_get_top_charges", R"({"filters":{},"limit":1.0})", "invalid args `limit`"},
      {"analytics_get_top_charges", R"({"filters":{},"limit":"10"})", "invalid args `limit`"},
      {"analytics_get_top_charges", R"({"filters":{},"limit":2147483648})", "invalid args `limit`"},
      {"analytics_get_top_plaintiffs", R"({"filters":{},"caseType":1})", "invalid args `caseType`"},
      {"analytics_get_filings_over_time_v2", R"({"filters":{},"granularity":5})", "invalid args `granularity`"},
      {"analytics_get_filings_over_time_v2", R"({"filters":{},"groupByCaseType":"yes"})", "invalid args `groupByCaseType`"},
      {"analytics_get_dashboard_bundle", R"({"filters":{},"forceRefresh":1})", "invalid args `forceRefresh`"},
  };
  for (const auto& c : cases) {
    auto text = error(c.command, c.args);
    EXPECT_NE(text.find(c.error_part), std::string::npos) << c.command << " " << c.args << ": " << text;
  }
  // A negative limit is the database's refusal, and nothing is stored.
  auto text = error("analytics_get_top_charges", R"({"filters":{"courts":["neg"]},"limit":-1})");
  // -1 is a valid 32-bit integer, so it passes decoding and the error comes from running the
  // query. The court "neg" is used by no other test here, so no other call can have filled the key
  // looked up next.
  EXPECT_NE(text.find("LIMIT"), std::string::npos) << text;
  EXPECT_EQ(entry(analytics::analytics_cache_key_with_args("analytics:top_charges", filter_of(R"({"courts":["neg"]})"),
                                                           {std::int32_t{-1}})),
            "");
}

TEST_F(AnalyticsCommands, DefaultsShareEntriesAndTheArrayFormIsTheSameFilter) {
  const std::string f = R"({"counties":["Erie"]})";
  // This first call runs before anything is planted, so it shows the real counts for Erie with the
  // default limit.
  auto absent = ok("analytics_get_top_charges", R"({"filters":)" + f + "}");
  EXPECT_EQ(codec::dump(absent), R"([{"label":"Theft","value":4},{"label":"3802","value":2},{"label":"Assault","value":1}])");
  // The key is built with an explicit limit of 10, the value that an absent limit must turn into
  // before the key is made.
  const auto key10 = analytics::analytics_cache_key_with_args("analytics:top_charges", filter_of(f), {std::int32_t{10}});
  // No lead would give the label "Shared", so an answer that carries it must have been read from
  // this one entry.
  put_entry(key10, R"([{"label":"Shared","value":7}])");
  // Three spellings of one request: a null limit, the limit 10 written out, and the filter as a
  // five-element array with the counties in third place. The last also leaves the limit out, so it
  // covers the default too.
  for (const char* args : {R"({"filters":{"counties":["Erie"]},"limit":null})", R"({"filters":{"counties":["Erie"]},"limit":10})",
                           R"({"filters":[null,null,["Erie"],null,null]})"})
    EXPECT_EQ(codec::dump(ok("analytics_get_top_charges", args)), R"([{"label":"Shared","value":7}])") << args;

  // Each granularity text keeps its own entry; absent and false grouping share one.
  ok("analytics_get_filings_over_time_v2", R"({"filters":)" + f + R"(,"granularity":"Week"})");
  ok("analytics_get_filings_over_time_v2", R"({"filters":)" + f + R"(,"granularity":"Week","groupByCaseType":false})");
  ok("analytics_get_filings_over_time_v2", R"({"filters":)" + f + R"(,"granularity":"week"})");
  // The granularity goes into the key as typed, so "Week" and "week" give two keys, and a count of
  // 2 means both were stored. The "week" call left `groupByCaseType` out, yet its entry is found
  // under a key built with false, which shows that absent is keyed as false.
  EXPECT_EQ(value("SELECT count(*) FROM query_cache WHERE cache_key LIKE 'analytics:v2:%' AND cache_key IN ($1, $2)",
                  db::pg::Params()
                      .add(analytics::analytics_cache_key_with_args("analytics:v2", filter_of(f), {std::optional<std::string>("Week"), false}))
                      .add(analytics::analytics_cache_key_with_args("analytics:v2", filter_of(f), {std::optional<std::string>("week"), false}))),
            "2");
  EXPECT_EQ(codec::dump(ok("analytics_get_case_types", R"({"filters":)" + f + "}")), R"(["Criminal","Landlord/Tenant"])");
  // Here the buckets are months, and months without filings are left out: nothing stands between
  // 2024-03 and 2024-12.
  EXPECT_EQ(codec::dump(ok("analytics_get_filings_over_time", R"({"filters":)" + f + "}")),
            R"([{"date":"2024-03","value":2},{"date":"2024-12","value":2},{"date":"2025-01","value":1}])");
}

TEST_F(AnalyticsCommands, SummaryIsServedOnlyOnTheDayItWasWritten) {
  const std::string f = R"({"courts":["summary-day"]})";
  const auto key = analytics::analytics_cache_key("analytics:summary", filter_of(f));
  // 999 filings this week cannot come from the catalogue, so the number marks an answer that was
  // served from the entry.
  const std::string stored =
      R"({"cases_filed_this_week":999,"cases_filed_this_month":0,"cases_filed_this_year":0,"avg_daily_criminal":0.0,"avg_daily_traffic":0.0,"avg_daily_civil":0.0})";
  const auto before = put_entry(key, stored);
  const auto served = codec::dump(ok("analytics_get_summary", R"({"filters":)" + f + "}"));
  // Written yesterday (though far from its expiry): computed afresh over the catalogue, whose
  // fixed dates all lie before this year.
  put_entry(key, stored, std::chrono::hours(24));
  // Going back 24 hours lands on the previous UTC day whatever the time of the run, so the entry
  // just planted is stale by the day rule although 8736 hours of its life remain.
  auto fresh = ok("analytics_get_summary", R"({"filters":)" + f + "}");
  const auto rewritten = entry(key), expires = entry(key, "expires_at");
  // The clock is checked after the calls and before the results are judged. If midnight UTC passed
  // in between, the first entry would rightly be recomputed and the checks below would fail for no
  // reason.
  if (!same_day(before)) GTEST_SKIP() << "the UTC day changed during the test";
  EXPECT_EQ(served, stored);
  EXPECT_EQ(fresh["cases_filed_this_week"], 0);
  EXPECT_EQ(rewritten, codec::dump(fresh));
  // The recomputed entry must carry a new expiry as well as new data; with the old expiry it would
  // count as yesterday's and be recomputed on each call.
  EXPECT_TRUE(analytics::written_on_day(expires, 8760, core::day_key(before)));
}

// The write day is worked out as the expiry minus the lifetime. 8760 hours before
// 2025-12-15T00:00:00 is 2024-12-15T00:00:00, the first instant of that day, while an expiry one
// second earlier belongs to 2024-12-14.
TEST(WrittenOnDay, ExpiryMinusLifetime) {
  using analytics::written_on_day;
  EXPECT_TRUE(written_on_day("2025-12-15T00:00:00+00:00", 8760, "2024-12-15"));
  EXPECT_TRUE(written_on_day("2025-12-15T23:59:59.999+00:00", 8760, "2024-12-15"));
  EXPECT_FALSE(written_on_day("2025-12-14T23:59:59+00:00", 8760, "2024-12-15"));
  // 365 days back from 2025-03-01 is 2024-03-01, because 29 February 2024 comes before that span
  // and is not crossed.
  EXPECT_TRUE(written_on_day("2025-03-01T10:00:00+00:00", 8760, "2024-03-01"));  // 2024 is a leap year
  // A stamp that cannot be read answers false, so such an entry is treated as not written on the
  // day asked for.
  EXPECT_FALSE(written_on_day("garbage", 8760, "2024-12-15"));
}

TEST_F(AnalyticsCommands, BundleSharesItsPartsAndRefreshRecomputesThem) {
  const std::string f = R"({"date_from":"2024-01-01","date_to":"2024-12-31"})";
  const std::string args = R"({"filters":)" + f + "}";
  const auto filter = filter_of(f);
  const auto key = analytics::analytics_cache_key("analytics:bundle", filter);

  const auto before = std::chrono::system_clock::now();
  // Both calls should give the same answer, so the printed lines are what tells the miss from the
  // hit. The capture is closed before the skip below, since gtest allows one stdout capture at a
  // time and a later test could not start its own.
  testing::internal::CaptureStdout();
  auto first = ok("analytics_get_dashboard_bundle", args);
  auto second = ok("analytics_get_dashboard_bundle", R"({"filters":)" + f + R"(,"forceRefresh":false})");
  auto out = testing::internal::GetCapturedStdout();
  if (!same_day(before)) GTEST_SKIP() << "the UTC day changed during the test";
  EXPECT_NE(out.find("[analytics] Global bundle cache miss or force refresh for key: " + key + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[analytics] Global bundle cache hit for key: " + key + "\n"), std::string::npos) << out;
  // Equality includes `generated_at`, so the second answer is the stored bundle and not a rebuild
  // with the same figures.
  EXPECT_EQ(first, second);
  EXPECT_EQ(entry(key), codec::dump(first));
  const auto generated = first["generated_at"].get<std::string>();
  EXPECT_TRUE(generated.ends_with("+00:00")) << generated;

  // The parts are the single queries' answers with the bundle's fixed arguments.
  EXPECT_EQ(first["top_plaintiffs"], ok("analytics_get_top_plaintiffs", R"({"filters":)" + f + R"(,"limit":10})"));
  // `args` gives no limit here, so this also holds the bundle's limit for charges to the command's
  // default of 10.
  EXPECT_EQ(first["top_charges"], ok("analytics_get_top_charges", args));
  EXPECT_EQ(first["over_time"],
            ok("analytics_get_filings_over_time_v2", R"({"filters":)" + f + R"(,"granularity":"week","groupByCaseType":true})"));
  EXPECT_EQ(codec::dump(first["by_county"]), R"([{"label":"Lehigh","value":6},{"label":"Erie","value":4},{"label":"Berks","value":2},{"label":"Unknown","value":1}])");

  // A rebuilt bundle takes a part from that part's own entry...
  const auto county_key = analytics::analytics_cache_key("analytics:by_county", filter);
  put_entry(county_key, R"([{"label":"Stale","value":1}])");
  // The stored bundle has to go first. It was written today, so it would be served whole and the
  // planted county entry would never be read.
  exec("DELETE FROM query_cache WHERE cache_key = $1", db::pg::Params().add(key));
  EXPECT_EQ(codec::dump(ok("analytics_get_dashboard_bundle", args)["by_county"]), R"([{"label":"Stale","value":1}])");
  // ...but "Refresh Data" recomputes every part and overwrites its entry.
  testing::internal::CaptureStdout();
  // At this point both the bundle entry and the county entry hold the planted "Stale" row, so a
  // refresh that trusted either of them would return it.
  auto refreshed = ok("analytics_get_dashboard_bundle", R"({"filters":)" + f + R"(,"forceRefresh":true})");
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("cache miss or force refresh"), std::string::npos) << out;
  EXPECT_EQ(refreshed["by_county"], first["by_county"]);
  EXPECT_EQ(entry(county_key), codec::dump(first["by_county"]));
  EXPECT_GE(refreshed["generated_at"].get<std::string>(), generated);

  // A bundle written yesterday is rebuilt.
  put_entry(key, codec::dump(refreshed), std::chrono::hours(24));
  testing::internal::CaptureStdout();
  // The call does not force a refresh and the planted entry is unexpired, which leaves its write
  // day as the reason for the miss.
  ok("analytics_get_dashboard_bundle", args);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("cache miss or force refresh"), std::string::npos) << out;
}

TEST_F(AnalyticsCommands, BundleReadsEachSingleCommandsEntryAndCarriesItsOldestPartsTime) {
  const std::string f = R"({"courts":["sentinel"]})";
  const auto filter = filter_of(f);
  using namespace std::chrono_literals;
  namespace ac = analytics;
  // One row for each of the eight bundle parts: its field, the single command, that command's
  // extra arguments, the key both should share and a recognisable answer. `extra` is pasted in
  // after the filter, so it must start with a comma or be left blank. The ages differ on purpose:
  // the county part is the oldest at 45 days, while the summary has to be written today or the day
  // rule would replace it.
  struct Part {
    const char* field;
    const char* command;
    const char* extra;
    std::string key;
    std::string sentinel;
    std::chrono::hours age;
  } parts[] = {
      {"summary", "analytics_get_summary", "", ac::analytics_cache_key("analytics:summary", filter),
       R"({"cases_filed_this_week":4242,"cases_filed_this_month":1,"cases_filed_this_year":2,"avg_daily_criminal":0.5,"avg_daily_traffic":0.25,"avg_daily_civil":0.125})",
       0h},
      {"by_type", "analytics_get_filings_by_type", "", ac::analytics_cache_key("analytics:by_type", filter),
       R"([{"label":"sentinel type","value":1}])", 24h * 30},
      {"by_county", "analytics_get_filings_by_county", "", ac::analytics_cache_key("analytics:by_county", filter),
       R"([{"label":"sentinel county","value":2}])", 24h * 45},
      {"by_court", "analytics_get_filings_by_court", "", ac::analytics_cache_key("analytics:by_court", filter),
       R"([{"label":"sentinel court","value":3}])", 24h},
      {"over_time", "analytics_get_filings_over_time_v2", R"(,"granularity":"week","groupByCaseType":true)",
       ac::analytics_cache_key_with_args("analytics:v2", filter, {std::optional<std::string>("week"), true}),
       R"([{"date":"1999-W01","value":4,"case_type":"Sentinel"}])", 24h * 7},
      {"top_charges", "analytics_get_top_charges", R"(,"limit":10)",
       ac::analytics_cache_key_with_args("analytics:top_charges", filter, {std::int32_t{10}}),
       R"([{"label":"sentinel charge","value":5}])", 24h * 2},
      {"top_plaintiffs", "analytics_get_top_plaintiffs", R"(,"limit":10)",
       ac::analytics_cache_key_with_args("analytics:top_plaintiffs", filter, {std::int32_t{10}, std::optional<std::string>()}),
       R"([{"label":"sentinel plaintiff","value":6}])", 24h * 3},
      {"case_status", "analytics_get_case_status", "", ac::analytics_cache_key("analytics:case_status", filter),
       R"([{"label":"sentinel status","value":7}])", 24h * 4},
  };
  const auto before = std::chrono::system_clock::now();
  std::optional<core::TimePoint> oldest;
  std::vector<std::string> served;
  for (const auto& p : parts) {
    const auto written = put_entry(p.key, p.sentinel, p.age);
    if (!oldest || written < *oldest) oldest = written;
    // The single command runs first to show that the key really is its own. Without this, a wrong
    // key in the table could look like a fault of the bundle.
    served.push_back(codec::dump(ok(p.command, R"({"filters":)" + f + p.extra + "}")));
  }
  auto bundle = ok("analytics_get_dashboard_bundle", R"({"filters":)" + f + "}");
  // The summary's entry was written today.
  if (!same_day(before)) GTEST_SKIP() << "the UTC day changed during the test";
  for (std::size_t i = 0; i < std::size(parts); ++i) EXPECT_EQ(served[i], parts[i].sentinel) << parts[i].command;
  for (const auto& p : parts) EXPECT_EQ(codec::dump(bundle[p.field]), p.sentinel) << p.field;
  // Forty-five days old at most, whatever the bundle entry's own write time.
  EXPECT_EQ(bundle["generated_at"], core::rfc3339_utc(*oldest));
  EXPECT_EQ(entry(ac::analytics_cache_key("analytics:bundle", filter)), codec::dump(bundle));
}

TEST_F(AnalyticsCommands, UnreadableFilingDatesAreSkippedNotFatal) {
  const auto& catalogue = analytics_fixture::charts();
  // Row 9002 has month 13 and row 9004 a proper date. All the rows share a county no other lead
  // should have, so the filter picks out exactly these.
  analytics_fixture::owner_exec(catalogue,
                                "INSERT INTO leads (id, county, filing_date, phase1_status) VALUES "
                                "(9002, 'Unreadable', '2024-13-01', 'complete'), (9003, 'Unreadable', '', 'complete'), "
                                "(9004, 'Unreadable', '2024-03-07', 'complete')");
  // The outer brace is left open so that each call can add its own arguments before closing it.
  const std::string f = R"({"filters":{"counties":["Unreadable"]})";
  auto bundle = ok("analytics_get_dashboard_bundle", f + R"(,"forceRefresh":true})");
  // 2024-03-07 falls in ISO week 10, which runs from 4 to 10 March. The case type is null because
  // the inserted rows do not set one.
  EXPECT_EQ(codec::dump(bundle["over_time"]), R"([{"date":"2024-W10","value":1,"case_type":null}])");
  // Counting by county does not depend on the date, so the rows with unreadable dates still count
  // and the total is 3, against 1 in the charts over time.
  EXPECT_EQ(codec::dump(bundle["by_county"]), R"([{"label":"Unreadable","value":3}])");
  EXPECT_EQ(bundle["summary"], ok("analytics_get_summary", f + "}"));
  EXPECT_EQ(codec::dump(ok("analytics_get_filings_over_time", f + "}")), R"([{"date":"2024-03","value":1}])");
  analytics_fixture::owner_exec(catalogue, "DELETE FROM leads WHERE id IN (9002, 9003, 9004)");
}

TEST_F(AnalyticsCommands, ConcurrentBundleRefreshesAndSingleCommandsAllFinishAlike) {
  const std::string args = R"({"filters":{"counties":["Erie","Berks"]},"forceRefresh":true})";
  auto expected = ok("analytics_get_dashboard_bundle", args);
  // Each refresh carries its own time, so `generated_at` is taken out on both sides before
  // comparing.
  expected.erase("generated_at");
  // More refreshing bundles than the leads pool has connections, beside single commands.
  std::vector<shell::Reply> bundles(6), singles(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    // The reply vectors have their full size before any thread starts, and each thread writes just
    // its own slot, so no lock is needed. `i` is captured by value because the loop changes it
    // while the threads run.
    threads.emplace_back([&, i] { bundles[i] = d.call("analytics_get_dashboard_bundle", args); });
    threads.emplace_back([&, i] { singles[i] = d.call("analytics_get_case_types", R"({"filters":{"counties":["Erie"]}})"); });
  }
  // Replies may be read only after the join. Refreshes that waited on each other for connections
  // would show up as a hang here.
  for (auto& t : threads) t.join();
  for (const auto& r : bundles) {
    ASSERT_TRUE(r.ok) << r.body;
    auto got = Json::parse(r.body);
    got.erase("generated_at");
    EXPECT_EQ(got, expected);
  }
  for (const auto& r : singles) EXPECT_EQ(r.body, R"(["Criminal","Landlord/Tenant"])");
}

TEST_F(AnalyticsCommands, AFailingPartFailsTheBundleAndStoresNoBundle) {
  // This test takes away a permission, so it uses a database of its own and leaves the catalogue
  // of the other tests untouched. Being static, it is built once per process.
  static const auto failing = analytics_fixture::make("analytics_failing_part", analytics_fixture::kChartRows);
  ASSERT_EQ(failing.error, "");
  // The database name is the part of the URL after the last slash and before any question mark: a
  // URL ending in `/name?opt=1` gives `name`. This needs the options to contain no slash. The name
  // is wanted for the role in the REVOKE below.
  auto dbname = failing.owner_url.substr(failing.owner_url.rfind('/') + 1);
  dbname = dbname.substr(0, dbname.find('?'));
  // Without SELECT on this one table, the queries that read it fail while parts that do not touch
  // it can still succeed, so the bundle meets a partial failure.
  analytics_fixture::owner_exec(failing, "REVOKE SELECT ON lead_charges FROM \"" + dbname + "_reader\"");
  auto state = std::make_shared<AppState>();
  state->app_db = users_fixture::shared_db().app;
  state->leads_db = failing.db;
  // A second app and dispatcher serve the restricted database but share the result cache with the
  // fixture, hence the court name that no other test uses. The app is declared first so that it
  // outlives the dispatcher.
  shell::App other_app{2};
  shell::Dispatcher other{other_app};
  other_app.manage(state);
  commands::register_analytics_commands(other);

  const std::string f = R"({"courts":["failing part"]})";
  // The second pass checks that a failed refresh leaves nothing behind that would change the
  // outcome of the next one.
  for (int i = 0; i < 2; ++i) {
    auto r = other.call("analytics_get_dashboard_bundle", R"({"filters":)" + f + R"(,"forceRefresh":true})");
    ASSERT_FALSE(r.ok) << r.body;
    EXPECT_NE(r.body.find("permission denied for table lead_charges"), std::string::npos) << r.body;
  }
  EXPECT_EQ(entry(analytics::analytics_cache_key("analytics:bundle", filter_of(f))), "");
}

TEST_F(AnalyticsCommands, DashboardStatsSumTheTenantsUsage) {
  EXPECT_EQ(error("get_dashboard_stats", "{}"), "Not authenticated");
  const auto tenant = users_fixture::add_tenant(), other = users_fixture::add_tenant();
  const auto user = users_fixture::add_user({.tenant_id = tenant});
  const auto other_user = users_fixture::add_user({.tenant_id = other});
  // The mapping ties the identity used at sign-in to the user row, and through it to the tenant;
  // both calls must be given the same text.
  users_fixture::add_mapping("auth0|" + user, "user", user);
  test_support::sign_in("auth0|" + user);

  auto zero = ok("get_dashboard_stats", "{}");
  // A tenant without any rows gets 0 in each of the ten fields, not null. Comparing the text also
  // fixes the order of the fields.
  EXPECT_EQ(codec::dump(zero),
            R"({"total_claimed":0,"claimed_today":0,"claimed_this_month":0,"enrichments_today":0,"enrichments_this_month":0,)"
            R"("validations_today":0,"validations_this_month":0,"exports_today":0,"presorts_today":0,"presorts_this_month":0})");

  using namespace std::chrono;
  const auto now = system_clock::now();
  // On the first of a month, yesterday belongs to the month before. The two claims dated 23:59
  // yesterday then drop out of the monthly sum, and the expected value changes from 5 to 3.
  const bool first_of_month = year_month_day(floor<days>(now)).day() == day(1);
  const auto yesterday_late = floor<days>(now) - minutes(1);
  // The billing period is the same dash for each event, so the daily and monthly figures can only
  // be told apart by `created_at`.
  auto event = [&](const std::string& t, std::string_view type, int quantity, system_clock::time_point at) {
    exec("INSERT INTO usage_events (id, tenant_id, event_type, quantity, billing_period, created_at) VALUES ($1, $2, $3, $4, '-', $5)",
         db::pg::Params().add(core::random_uuid()).add(t).add(type).add(quantity).add(core::rfc3339_utc(at)));
  };
  event(tenant, "lead_claim", 3, now);
  event(tenant, "lead_claim", 2, yesterday_late);
  event(tenant, "export", 1, now);
  // Forty days ahead is past the end of any month, yet the event counts for this month and not for
  // today: the monthly sum has no upper limit, the daily one has.
  event(tenant, "presort", 4, now + hours(24 * 40));  // later than now: this month only
  event(tenant, "address_validation", 5, now);
  event(other, "enrichment", 9, now);
  for (int i = 0; i < 2; ++i)
    exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) VALUES ($1, $2, $3, $4, 'D')",
         db::pg::Params().add(core::random_uuid()).add(tenant).add(user).add(std::int64_t{i + 1}));
  // The other tenant claims lead 1 too, so a count that was not limited to the tenant would give 3
  // instead of 2.
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) VALUES ($1, $2, $3, 1, 'D')",
       db::pg::Params().add(core::random_uuid()).add(other).add(other_user));

  auto s = ok("get_dashboard_stats", "{}");
  if (!same_day(now)) GTEST_SKIP() << "the UTC day changed during the test";
  // The total counts rows in `claimed_leads`, which is 2, while the daily and monthly claims add
  // up event quantities, 3 today and 3 + 2 for the month. The two sources are filled with
  // different numbers so that mixing them up would show.
  EXPECT_EQ(s["total_claimed"], 2);
  EXPECT_EQ(s["claimed_today"], 3);
  EXPECT_EQ(s["claimed_this_month"], first_of_month ? 3 : 5);
  EXPECT_EQ(s["exports_today"], 1);
  EXPECT_EQ(s["presorts_today"], 0);
  EXPECT_EQ(s["presorts_this_month"], 4);
  EXPECT_EQ(s["validations_today"], 5);
  // The other tenant's 9 enrichments must not appear here.
  EXPECT_EQ(s["enrichments_today"], 0);
  EXPECT_EQ(s["enrichments_this_month"], 0);
}

}  // namespace
