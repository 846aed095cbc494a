// The analytics statements on a catalogue whose counts are known by construction
// (tests/analytics/analytics_catalogue.h): each chart, series and top list as a table of
// expected results, plus the summary windows on rows dated relative to today.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "../../analytics/analytics_catalogue.h"
#include "core/time.h"
#include "db/queries/analytics/case_status.h"
#include "db/queries/analytics/filing_day.h"
#include "db/queries/analytics/filings_by_county.h"
#include "db/queries/analytics/filings_by_court.h"
#include "db/queries/analytics/filings_by_type.h"
#include "db/queries/analytics/filings_over_time.h"
#include "db/queries/analytics/summary_stats.h"
#include "db/queries/analytics/top_charges.h"
#include "db/queries/analytics/top_plaintiffs.h"

namespace {

namespace q = db::queries::analytics;
using records::AnalyticsFilterRequest;
using records::ChartDataPoint;
using Points = std::vector<ChartDataPoint>;
using Strings = std::vector<std::string>;

// Runs the analytics statements against a Postgres database and compares what comes back with
// results worked out by hand. The fixture's tests share one catalogue from
// analytics_fixture::charts(), while the summary and unreadable-date tests fill databases of their
// own because some of their rows hang on today's date. PlaintiffNames calls plain string functions
// and needs no database. Results pass through ok(), which turns a query error into a test failure,
// and through sorted_checked() where the order of equal counts is open.
class AnalyticsQueries : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so pool() is not dereferenced after a
  // catalogue failed to build.
  void SetUp() override { ASSERT_EQ(analytics_fixture::charts().error, ""); }
  db::pg::Pool& pool() { return *analytics_fixture::charts().db.pool; }
};

// Unwraps a result by moving the value out. An error is recorded as a non-fatal failure and an
// empty T is returned, so the test goes on; where the expected list is itself empty, the recorded
// failure is what tells an error from a true empty answer.
template <class T>
T ok(db::pg::PgResult<T> r) {
  // The streamed part is evaluated when the check fails, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : T{};
}

// Counts descend; points of equal count may come in any order, so compare sorted.
Points sorted_checked(Points p) {
  // The order is checked before sorting, since the sort would hide a wrong one. Equal neighbours
  // pass because the comparison is strict.
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end(), [](auto& a, auto& b) { return a.value > b.value; }));
  // Ties are put in descending label order, so expected lists must be written that way: at count
  // 1, "Unknown" comes before "Closed" and "" comes last.
  std::sort(p.begin(), p.end(), [](auto& a, auto& b) { return std::tie(a.value, a.label) > std::tie(b.value, b.label); });
  return p;
}

TEST_F(AnalyticsQueries, DistributionChartsCountCompleteLeadsPerRawValue) {
  AnalyticsFilterRequest all;
  // NULL and the stored text "Unknown" are two groups with one label; "" is its own group.
  EXPECT_EQ(sorted_checked(ok(q::case_status::get_case_status(pool(), all))),
            (Points{{"Active", 12}, {"Unknown", 1}, {"Unknown", 1}, {"Closed", 1}, {"", 1}}));
  // The four charts split the same 16 leads, so the counts in each expected list add up to 16.
  EXPECT_EQ(sorted_checked(ok(q::filings_by_type::get_filings_by_type(pool(), all))),
            (Points{{"Civil", 6}, {"Criminal", 5}, {"Traffic", 2}, {"Landlord/Tenant", 2}, {"Unknown", 1}}));
  EXPECT_EQ(sorted_checked(ok(q::filings_by_court::get_filings_by_court(pool(), all))),
            (Points{{"Court C", 6}, {"Court A", 6}, {"Court B", 3}, {"Unknown", 1}}));
  EXPECT_EQ(sorted_checked(ok(q::filings_by_county::get_filings_by_county(pool(), all))),
            (Points{{"Lehigh", 6}, {"Erie", 6}, {"Berks", 3}, {"Unknown", 1}}));

  // Dates are inclusive text bounds; the lists restrict; an empty list restricts nothing.
  AnalyticsFilterRequest f;
  // The range crosses a year end and has a lead on its lower bound, 2024-12-30. It finds two
  // December leads and one in January, which makes Erie's 3.
  f.date_from = "2024-12-30";
  f.date_to = "2025-01-02";
  EXPECT_EQ(ok(q::filings_by_county::get_filings_by_county(pool(), f)), (Points{{"Erie", 3}}));
  // Clears the date bounds, so the lists below are tested without them.
  f = {};
  // Values within a list are alternatives, so "Nowhere" matches nothing and takes nothing away
  // from "Berks". The lists are combined: Berks has 3 leads in the county chart, and the court
  // list leaves 2 of them.
  f.counties = Strings{"Berks", "Nowhere"};
  f.case_types = Strings{};
  f.courts = Strings{"Court A", "Court B"};
  EXPECT_EQ(sorted_checked(ok(q::filings_by_type::get_filings_by_type(pool(), f))), (Points{{"Traffic", 2}}));
  // A list that matches no lead gives an empty chart, unlike an empty list, which lifts the
  // restriction.
  f.counties = Strings{"Nowhere"};
  EXPECT_EQ(ok(q::case_status::get_case_status(pool(), f)), Points{});
}

TEST_F(AnalyticsQueries, TopChargesMergeDescriptionsAndSkipUnknownAfterTheLimit) {
  AnalyticsFilterRequest all;
  // Database order: Unknown 5, Theft 4 (two statutes), "" 3, 3802 (no description) 2, Assault 1;
  // the pending lead's six Assault charges never count.
  struct Case {
    // The limit counts database rows before "Unknown" and "" are dropped, so fewer points than the
    // limit can come back. Limit 3 takes Unknown, Theft and "" and leaves Theft alone; limit 4
    // also reaches 3802.
    std::int32_t limit;
    Points expected;
  } cases[] = {
      {10, {{"Theft", 4}, {"3802", 2}, {"Assault", 1}}},
      {3, {{"Theft", 4}}},
      {4, {{"Theft", 4}, {"3802", 2}}},
      {0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(q::top_charges::get_top_charges(pool(), all, c.limit)), c.expected) << c.limit;
  // A negative limit is refused with an error that mentions LIMIT, whereas get_top_plaintiffs
  // accepts -1.
  auto negative = q::top_charges::get_top_charges(pool(), all, -1);
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message.find("LIMIT"), std::string::npos) << negative.error().message;
  // Theft and 3802 keep their full counts under this filter, so those charges belong to criminal
  // leads, and the one Assault charge to a lead of another type.
  AnalyticsFilterRequest criminal;
  criminal.case_types = Strings{"Criminal"};
  EXPECT_EQ(ok(q::top_charges::get_top_charges(pool(), criminal, 10)), (Points{{"Theft", 4}, {"3802", 2}}));
}

TEST_F(AnalyticsQueries, SeriesUseIsoWeekYearsAndDropUndatedLeads) {
  namespace fot = q::filings_over_time;
  using V2 = std::vector<records::TimeSeriesPointV2>;
  // The week and month series below add up to 15, one less than the 16 leads in the charts,
  // because a lead without a day has no period to fall into.
  AnalyticsFilterRequest all;
  // 2024-12-30 and 2024-12-31 belong to 2025-W01, 2021-01-02 to 2020-W53.
  EXPECT_EQ(ok(fot::get_filings_over_time_v2(pool(), all, fot::Granularity::Week, false)),
            (V2{{"2020-W53", 1, {}}, {"2024-W01", 1, {}}, {"2024-W10", 4, {}}, {"2024-W11", 6, {}}, {"2025-W01", 3, {}}}));
  AnalyticsFilterRequest march;
  // The upper bound, 2024-03-10, is the Sunday that ends 2024-W10, so all four leads of that week
  // are in range and none of W11.
  march.date_from = "2024-03-01";
  march.date_to = "2024-03-10";
  // The last argument splits each period by case type: the week's 4 becomes 2 + 1 + 1. A lead
  // without a type keeps a null type here instead of the label "Unknown", and comes last.
  EXPECT_EQ(ok(fot::get_filings_over_time_v2(pool(), march, fot::Granularity::Week, true)),
            (V2{{"2024-W10", 2, "Civil"}, {"2024-W10", 1, "Landlord/Tenant"}, {"2024-W10", 1, std::nullopt}}));
  EXPECT_EQ(ok(fot::get_filings_over_time_v2(pool(), march, fot::Granularity::Day, false)),
            (V2{{"2024-03-07", 1, {}}, {"2024-03-08", 1, {}}, {"2024-03-09", 1, {}}, {"2024-03-10", 1, {}}}));
  // Months follow the calendar year where weeks follow the ISO year: the lead of 2021-01-02 counts
  // in 2021-01 here and in 2020-W53 above.
  EXPECT_EQ(ok(fot::get_filings_over_time_v2(pool(), all, fot::Granularity::Month, false)),
            (V2{{"2021-01", 1, {}}, {"2024-01", 1, {}}, {"2024-03", 10, {}}, {"2024-12", 2, {}}, {"2025-01", 1, {}}}));
  EXPECT_EQ(ok(fot::get_filings_over_time(pool(), all)),
            (std::vector<records::TimeSeriesPoint>{{"2021-01", 1}, {"2024-01", 1}, {"2024-03", 10}, {"2024-12", 2}, {"2025-01", 1}}));

  // Names match exactly and in lower case; other text, "" and null fall back to Week. The first
  // element spells out the pair type because the braced ones after it have none of their own to
  // deduce from.
  for (auto [text, g] : {std::pair<std::optional<std::string>, fot::Granularity>{"day", fot::Granularity::Day},
                         {"month", fot::Granularity::Month}, {"week", fot::Granularity::Week},
                         {"Day", fot::Granularity::Week}, {"year", fot::Granularity::Week}, {"", fot::Granularity::Week},
                         {std::nullopt, fot::Granularity::Week}})
    EXPECT_EQ(fot::granularity_from(text), g) << text.value_or("null");

  // Case types come back distinct and in alphabetical order, without an entry for the lead that
  // has no type.
  EXPECT_EQ(ok(fot::get_case_types(pool(), all)), (Strings{"Civil", "Criminal", "Landlord/Tenant", "Traffic"}));
  AnalyticsFilterRequest picked;
  // The answer comes from the stored leads, not from the request, so "Nope" is not echoed back.
  picked.case_types = Strings{"Traffic", "Nope"};
  EXPECT_EQ(ok(fot::get_case_types(pool(), picked)), Strings{"Traffic"});
}

TEST(PlaintiffNames, NormalisedAndFilteredAsWholeWords) {
  namespace tp = q::top_plaintiffs;
  // The table fixes some results that are easy to change by accident. One suffix goes from "INC
  // INC" and the other stays, "CO" also goes from the middle of a name, a name that is nothing but
  // "LLC" is kept, and "L.L.C." breaks into single letters that no longer count as a suffix.
  struct Case {
    const char* raw;
    const char* normalised;
    bool kept;
  } cases[] = {
      {"Smith Roofing, LLC", "SMITH ROOFING", true},
      {"SMITH ROOFING LLC", "SMITH ROOFING", true},
      {"Smith Roofing LLC.", "SMITH ROOFING", true},
      {"SMITH ROOFING INC INC", "SMITH ROOFING INC", true},
      {"SMITH CO ROOFING", "SMITH ROOFING", true},
      {"Smith Roofing L.L.C.", "SMITH ROOFING L L C", true},
      {"SMITH-JONES PARTNERS", "SMITH JONES", true},
      {"  a\tb  ", "A B", true},
      {"LLC", "LLC", true},
      {".,;", "", false},
      {"City of Reading", "CITY OF READING", false},
      {"PENNDOT", "PENNDOT", false},
      {"DEPT. OF REVENUE", "DEPT OF REVENUE", false},
      {"Commonwealth of Pennsylvania", "COMMONWEALTH OF PENNSYLVANIA", false},
      {"United States of America", "UNITED STATES OF AMERICA", false},
      {"USA Mortgage", "USA MORTGAGE", false},
      // Patterns inside a longer word do not drop the name.
      {"Susan", "SUSAN", true},
      {"Velocity Offices", "VELOCITY OFFICES", true},
      {"U.S.A.", "U S A", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tp::normalize_plaintiff_name(c.raw), c.normalised) << c.raw;
    // The filter is given the normalised name, so its patterns meet upper-case words parted by
    // single spaces. That is why "USA Mortgage" is dropped while "U.S.A.", by then "U S A", is
    // kept. A name that normalises to nothing is dropped too.
    EXPECT_EQ(tp::is_private_plaintiff(tp::normalize_plaintiff_name(c.raw)), c.kept) << c.raw;
  }
  EXPECT_EQ(tp::title_case("SMITH ROOFING"), "Smith Roofing");
  // An apostrophe does not start a new word, and a double space shrinks to one.
  EXPECT_EQ(tp::title_case("O'BRIEN  STRASSE"), "O'brien Strasse");
  // The first letter takes two bytes in UTF-8. It must survive whole and still count as the start
  // of the word, so that the C after it is lowered.
  EXPECT_EQ(tp::title_case("ÉCOLE"), "École");
}

TEST_F(AnalyticsQueries, TopPlaintiffsMergeSpellingsOfCivilAndLandlordTenantCases) {
  namespace tp = q::top_plaintiffs;
  AnalyticsFilterRequest all;
  // Smith Roofing: leads 6, 7 (Civil) and 9 (L/T); the criminal and pending leads of that plaintiff
  // never count. Susan Miller: 13 (L/T) and 14 (Civil). City of Reading, a NULL organisation name and
  // a plaintiff without a row are left out.
  struct Case {
    // Null asks for both case types together. "civil" in lower case is not recognised and gives
    // the same answer as null, not an empty list.
    std::optional<std::string> case_type;
    // Limit 1 still shows Smith Roofing with its full 3, limit 0 gives nothing, and -1 lets both
    // names through.
    std::int32_t limit;
    Points expected;
  } cases[] = {
      {std::nullopt, 10, {{"Smith Roofing", 3}, {"Susan Miller", 2}}},
      {"Civil", 10, {{"Smith Roofing", 2}, {"Susan Miller", 1}}},
      {"Landlord/Tenant", 10, {{"Smith Roofing", 1}, {"Susan Miller", 1}}},
      {"civil", 10, {{"Smith Roofing", 3}, {"Susan Miller", 2}}},
      {std::nullopt, 1, {{"Smith Roofing", 3}}},
      {std::nullopt, 0, {}},
      {std::nullopt, -1, {{"Smith Roofing", 3}, {"Susan Miller", 2}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ok(tp::get_top_plaintiffs(pool(), all, c.limit, c.case_type)), c.expected)
        << c.case_type.value_or("none") << " " << c.limit;
  AnalyticsFilterRequest lehigh;
  // Both Susan Miller leads are in Lehigh, and no counted Smith Roofing lead is, so that name
  // disappears instead of showing a zero.
  lehigh.counties = Strings{"Lehigh"};
  EXPECT_EQ(ok(tp::get_top_plaintiffs(pool(), lehigh, 10, std::nullopt)), (Points{{"Susan Miller", 2}}));
}

TEST_F(AnalyticsQueries, FilingDayReadsOnlyRealCalendarDays) {
  struct Case {
    const char* text;
    // Null means that the text does not read as a day. 2000 and 1900 test the century rule for
    // leap years, and the last row has full-width digits, which are refused although they look
    // like a date.
    std::optional<std::string> day;
  } cases[] = {
      {"2024-03-07", "2024-03-07"},
      {"2024-03-07T10:15:00", "2024-03-07"},
      {"2024-03-07 10:15", "2024-03-07"},
      {"2024-02-29", "2024-02-29"},
      {"2000-02-29", "2000-02-29"},
      {"2024-04-30", "2024-04-30"},
      {"2024-12-31", "2024-12-31"},
      {"", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-03-00", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2024-3-7", std::nullopt},
      {"2024-03-07x", std::nullopt},
      {"03/07/2024", std::nullopt},
      {"soon", std::nullopt},
      {"２０２４-03-07", std::nullopt},
  };
  // filing_day_sql wraps an SQL expression in another one. The inner cast gives the parameter a
  // type, and the outer one turns the resulting day back into text for the comparison.
  const auto sql = "SELECT CAST(" + q::filing_day_sql("CAST($1 AS TEXT)") + " AS TEXT)";
  for (const auto& c : cases) {
    auto rows = pool().exec(sql, db::pg::Params().add(c.text));
    // An unreadable text must yield NULL without failing the statement, so an error here is a
    // failure for the refused texts as well.
    ASSERT_TRUE(rows) << c.text << ": " << rows.error().message;
    EXPECT_EQ(ok(rows->opt_text(0, 0)), c.day) << c.text;
  }
}

// Rows dated `offset` days before today (0 = today), by case type; and what each should count.
struct DatedRow {
  // Stored as a distance from today, because the windows under test move with the calendar.
  int offset;
  const char* case_type;
  const char* phase = "complete";
};

// The UTC day now; a test that reads "today" once and queries CURRENT_DATE later skips when
// the day changed in between.
std::chrono::sys_days utc_today() { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); }

TEST(AnalyticsSummary, WindowsEndYesterdayAndAveragesCoverThirtyDays) {
  using namespace std::chrono;
  // Read once: the inserted dates and the expected figures must start from the same day.
  const auto today = utc_today();
  // These rows sit at the edges: today, a pending lead, day 31 just outside the averages, and
  // types that count as filings but in no average, such as "Non-Traffic" and the lower-case
  // "criminal".
  std::vector<DatedRow> rows = {{0, "Criminal"}, {1, "Non-Traffic"}, {1, "criminal"}, {1, "Criminal", "pending"},
                                {2, "Traffic"},  {2, "Traffic"},     {2, "Traffic"},  {31, "Criminal"},
                                {40, "Civil"},   {400, "Traffic"}};
  // One criminal filing a day fills the window with 30. A window one day wider at either end would
  // also take in the Criminal row of today or of day 31 and count 31.
  for (int d = 1; d <= 30; ++d) rows.push_back({d, "Criminal"});
  std::string sql = "INSERT INTO leads (id, case_type, filing_date, phase1_status) VALUES\n";
  for (std::size_t i = 0; i < rows.size(); ++i)
    sql += fmt::format("({}, '{}', '{}', '{}'),\n", i + 1, rows[i].case_type,
                       core::day_key(sys_days(today - days(rows[i].offset))), rows[i].phase);
  // Closes the VALUES list, whose other rows end in a comma. Its id stays clear of the loop's 1 to
  // 40, and without a date it must count nowhere.
  sql += "(9999, 'Criminal', NULL, 'complete');\n";
  static const auto catalogue = analytics_fixture::make("analytics_summary", sql);
  ASSERT_EQ(catalogue.error, "");

  // Expected figures from the same calendar day (UTC, as the database session).
  const year_month_day ymd{today};
  // On the first of a month month_start equals today, so no row from yesterday or earlier reaches
  // it and the expected month count is 0.
  const auto month_start = sys_days(ymd.year() / ymd.month() / 1), year_start = sys_days(ymd.year() / January / 1);
  records::SummaryStats want;
  double criminal = 0, traffic = 0, civil = 0;
  for (const auto& r : rows) {
    // Pending leads and today's filings count in no figure.
    if (std::string_view(r.phase) != "complete" || r.offset < 1) continue;
    const auto day = today - days(r.offset);
    if (r.offset <= 7) ++want.cases_filed_this_week;
    if (day >= month_start) ++want.cases_filed_this_month;
    if (day >= year_start) ++want.cases_filed_this_year;
    // Must stay below the year counter: the filing 40 days back is outside the averages but may
    // still belong to this year.
    if (r.offset > 30) continue;
    std::string_view type = r.case_type;
    // The match is case-sensitive, and the bool adds 0 or 1.
    criminal += type == "Criminal";
    traffic += type == "Traffic";
    civil += type == "Civil";
  }
  // The divisor is 30 however many days had filings. The comparison below is exact, so the
  // quotient has to be formed from a whole count and 30.0.
  want.avg_daily_criminal = criminal / 30.0;
  want.avg_daily_traffic = traffic / 30.0;
  want.avg_daily_civil = civil / 30.0;
  auto got = q::summary_stats::get_summary_stats(*catalogue.db.pool);
  ASSERT_TRUE(got) << got.error().message;
  // Checked after the query has run. Past midnight the database would measure its windows from a
  // later day than the rows were dated by, so the test is skipped instead of failing.
  if (utc_today() != today) GTEST_SKIP() << "the UTC day changed during the test";
  EXPECT_EQ(*got, want);
  // By construction: 30 criminal filings over the 30 days before today, none on the 31st.
  EXPECT_EQ(got->avg_daily_criminal, 1.0);
  EXPECT_EQ(got->avg_daily_traffic, 0.1);
  EXPECT_EQ(got->avg_daily_civil, 0.0);
  // Offsets 1 to 7: seven criminal filings, the Non-Traffic, the lower-case "criminal" and three Traffic.
  EXPECT_EQ(got->cases_filed_this_week, 12);
}

TEST(AnalyticsUnreadableDates, SkipOnlyTheirOwnRows) {
  // Two readable filings yesterday and two fixed ones among texts that do not read as a day.
  const auto today = utc_today();
  // Dated yesterday because the summary windows leave today out.
  const auto yesterday = core::day_key(std::chrono::sys_days(today - std::chrono::days(1)));
  // Rows 1 to 4 read as days, the second despite its time part. Rows 5 to 9 do not, and must drop
  // out without making the statements fail for the others.
  static const auto catalogue = analytics_fixture::make("analytics_unreadable_dates", fmt::format(R"SQL(
INSERT INTO leads (id, case_type, filing_date, phase1_status) VALUES
  (1, 'Criminal', '{0}', 'complete'),
  (2, 'Traffic', '{0}T08:00:00', 'complete'),
  (3, 'Civil', '2024-02-29', 'complete'),
  (4, 'Civil', '2024-03-07', 'complete'),
  (5, 'Criminal', '', 'complete'),
  (6, 'Criminal', '2024-13-01', 'complete'),
  (7, 'Traffic', '2023-02-29', 'complete'),
  (8, 'Civil', 'unknown', 'complete'),
  (9, 'Civil', '0000-00-00', 'complete');
)SQL", yesterday));
  ASSERT_EQ(catalogue.error, "");
  auto& pool = *catalogue.db.pool;
  namespace fot = q::filings_over_time;
  using V2 = std::vector<records::TimeSeriesPointV2>;
  using V1 = std::vector<records::TimeSeriesPoint>;

  auto summary = q::summary_stats::get_summary_stats(pool);
  ASSERT_TRUE(summary) << summary.error().message;
  AnalyticsFilterRequest all;
  const auto monthly = ok(fot::get_filings_over_time(pool, all));
  const auto monthly_by_type = ok(fot::get_filings_over_time_v2(pool, all, fot::Granularity::Month, true));
  // The results that depend on today are all fetched by this point. The queries further down have
  // fixed answers and need no such guard.
  if (utc_today() != today) GTEST_SKIP() << "the UTC day changed during the test";
  EXPECT_EQ(summary->cases_filed_this_week, 2);
  EXPECT_EQ(summary->avg_daily_criminal, 1 / 30.0);
  EXPECT_EQ(summary->avg_daily_traffic, 1 / 30.0);
  // The two readable Civil filings date from 2024, far outside the thirty days.
  EXPECT_EQ(summary->avg_daily_civil, 0.0);

  // The first seven characters of a day key, as in "2024-03" from "2024-03-07", are the key of its
  // month.
  const auto month = yesterday.substr(0, 7);
  EXPECT_EQ(monthly, (V1{{"2024-02", 1}, {"2024-03", 1}, {month, 2}}));
  EXPECT_EQ(monthly_by_type,
            (V2{{"2024-02", 1, "Civil"}, {"2024-03", 1, "Civil"}, {month, 1, "Criminal"}, {month, 1, "Traffic"}}));
  AnalyticsFilterRequest early;
  // Cuts off yesterday's rows, which leaves fixed results. As text, "", "2023-02-29" and
  // "0000-00-00" sort before this bound, so they are missing from the series because they have no
  // day, not because of the filter.
  early.date_to = "2024-12-31";
  EXPECT_EQ(ok(fot::get_filings_over_time_v2(pool, early, fot::Granularity::Day, false)),
            (V2{{"2024-02-29", 1, {}}, {"2024-03-07", 1, {}}}));
  EXPECT_EQ(ok(fot::get_filings_over_time_v2(pool, early, fot::Granularity::Week, false)),
            (V2{{"2024-W09", 1, {}}, {"2024-W10", 1, {}}}));
}

}  // namespace
