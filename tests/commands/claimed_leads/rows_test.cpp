// The data access of the pipeline on the real application database: the claimed-lead filter
// (page, id list and count agree), claiming, batch reads, marks, usage sums and saved searches.
#include <gtest/gtest.h>

#include <chrono>

#include "claimed_fixture.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/leads.h"
#include "db/app_db/searches.h"
#include "db/app_db/usage.h"

namespace {

using namespace claimed_fixture;
using db::app_db::leads::ClaimedLeadFilter;
namespace leads = db::app_db::leads;
namespace usage = db::app_db::usage;
namespace searches = db::app_db::searches;

// Runs the lead, usage and saved-search functions against the fixture's database and checks both
// their answers and the rows they leave behind. Each test makes its own members with add_member,
// so queries scoped by tenant see just the rows that test added. States a test needs exactly, such
// as a claim without a time, go in through add_claim or plain SQL. closed_pool supplies a pool
// that can no longer run statements, which shows the calls that answer before touching the
// database.
db::pg::Pool& pool() { return users_fixture::pool(); }

// A claim row written as given; returns its id.
std::string add_claim(const Member& m, std::int64_t lead_id, std::string docket, std::optional<std::string> claimed_at,
                      std::optional<bool> enriched = false, bool exported = false, bool validated = false,
                      std::string id = core::random_uuid()) {
  // The row goes in by plain SQL, past insert_claimed_leads, so a test can fix states such as a
  // chosen time or a NULL. The nine values are bound by position, so the order of the add calls
  // must follow the column list. A nullopt in claimed_at or enriched is stored as NULL, which the
  // filter test and the unreadable-row test depend on.
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, enriched, exported, "
       "validated) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
       db::pg::Params().add(id).add(m.tenant_id).add(m.user_id).add(lead_id).add(docket).add(claimed_at).add(enriched)
           .add(exported).add(validated));
  return id;
}

// Opens a second pool on the shared database's address and closes that one, leaving pool() usable
// for the rest of the test. A call that still succeeds on the closed pool can't have sent a
// statement.
std::shared_ptr<db::pg::Pool> closed_pool() {
  auto p = db::pg::Pool::open(users_fixture::shared_db().url);
  EXPECT_TRUE(p) << p.error().message;
  (*p)->close();
  return *p;
}

class PipelineRowsTest : public users_fixture::RowsTest {};

// Sends each filter to the page, id and count functions and holds all three to a single expected
// list, so a condition changed in one query but not in the others fails here. Afterwards it checks
// limit and offset, the single-row read and the early answer for an empty lead id list.
TEST_F(PipelineRowsTest, FilterAgreesAcrossPageIdsAndCount) {
  auto t = add_member();
  // Names sort the same as the ids, so ties on claimed_at come out by id, descending.
  auto a = add_claim(t, 101, "CR-2401-AB", "2024-05-01T09:00:00+00:00", true, false, true, "a-" + core::random_uuid());
  // Half a second before the end of 1 May, with c exactly at the next midnight: an upper bound of
  // 2024-05-01 must take in b, fraction included, and leave c out.
  auto b = add_claim(t, 102, "cr-2402", "2024-05-01T23:59:59.5+00:00", false, true, false, "b-" + core::random_uuid());
  // The NULL enriched flag puts c in neither the true nor the false result of that filter,
  // although the row reads back as false further down.
  auto c = add_claim(t, 103, "TR-9", "2024-05-02T00:00:00+00:00", std::nullopt, false, true, "c-" + core::random_uuid());
  // The empty docket passes when there is no search or an empty one, but "_" needs a character to
  // match, so e is missing from that case.
  auto e = add_claim(t, 104, "", "2024-06-01T08:00:00+00:00", true, true, true, "e-" + core::random_uuid());
  auto f = add_claim(t, 105, "CV 12", "2024-06-01T08:00:00+00:00", false, false, false, "f-" + core::random_uuid());
  // Another tenant's claim matches every condition below and must never appear.
  auto other = add_member();
  add_claim(other, 101, "CR-2401-AB", "2024-05-01T09:00:00+00:00", true, true, true);

  using Ids = std::vector<std::string>;
  // A filter member left unset adds no condition, which differs from one set to false or to an
  // empty list. The expected ids stand newest claim first, and both the page and the id list must
  // keep that order. For example, "C%2" finds a docket with a C and a 2 somewhere after it: CV 12,
  // cr-2402 and CR-2401-AB match, TR-9 does not. In the last case a meets the date and lead id
  // conditions but is not exported, which leaves e.
  struct Case {
    const char* name;
    ClaimedLeadFilter filter;
    Ids expected;
  } cases[] = {
      {"nothing", {}, {f, e, c, b, a}},
      {"enriched false leaves out NULL", {.enriched = false}, {f, b}},
      {"enriched true", {.enriched = true}, {e, a}},
      {"one claim day", {.claimed_from = "2024-05-01", .claimed_to = "2024-05-01"}, {b, a}},
      {"from after to", {.claimed_from = "2024-05-02", .claimed_to = "2024-05-01"}, {}},
      {"empty lower bound", {.claimed_from = ""}, {f, e, c, b, a}},
      {"empty upper bound", {.claimed_to = ""}, {}},
      {"search ignores case", {.search = "cr-24"}, {b, a}},
      {"underscore is one character", {.search = "_"}, {f, c, b, a}},
      {"percent is any run", {.search = "C%2"}, {f, b, a}},
      {"empty search", {.search = ""}, {f, e, c, b, a}},
      {"leading blank kept", {.search = " 12"}, {f}},
      {"exported", {.exported = true}, {e, b}},
      {"validated false", {.validated = false}, {f, b}},
      {"lead ids", {.lead_ids = std::vector<std::int64_t>{103, 105, 999}}, {f, c}},
      {"no lead ids", {.lead_ids = std::vector<std::int64_t>{}}, {}},
      {"all together",
       {.enriched = true, .claimed_from = "2024-05-01", .claimed_to = "2024-06-30", .search = "",
        .exported = true, .validated = true, .lead_ids = std::vector<std::int64_t>{101, 104}},
       {e}},
  };
  // The ASSERT lines leave the whole test, so a read that returns an error also stops the
  // remaining cases, while a wrong list fails just its own case and the loop goes on.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The two nullopts mean no limit and no offset, so the page holds all matches and can be
    // compared with the id list and the count.
    auto page = leads::get_claimed_leads(pool(), t.tenant_id, k.filter, std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error().text();
    Ids page_ids;
    for (const auto& row : *page) page_ids.push_back(row.id);
    EXPECT_EQ(page_ids, k.expected);
    auto ids = leads::get_claimed_lead_ids_filtered(pool(), t.tenant_id, k.filter);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, k.expected);
    auto count = leads::get_claimed_leads_count(pool(), t.tenant_id, k.filter);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, static_cast<std::int64_t>(k.expected.size()));
  }

  // Limit 2 after skipping 1: from f, e, c, b, a the window is e, c.
  auto window = leads::get_claimed_leads(pool(), t.tenant_id, {}, 2, 1);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->size(), 2u);
  EXPECT_EQ((*window)[0].id, e);
  EXPECT_EQ((*window)[1].id, c);
  EXPECT_TRUE(leads::get_claimed_leads(pool(), t.tenant_id, {}, 0, 0)->empty());
  // A negative limit is neither clamped nor taken as "no limit"; it comes back as a database
  // error. rfind with position 0 tests just the start of the text.
  auto negative = leads::get_claimed_leads(pool(), t.tenant_id, {}, -1, 0);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text().rfind("Database error: ", 0), 0u) << negative.error().text();

  // A NULL flag reads false; the row of claim c shows it.
  auto one = leads::get_claimed_lead(pool(), c, t.tenant_id);
  // The outer result says that the read worked, the inner optional that a row was found. Another
  // tenant gets the first without the second, so a claim id alone is not enough to read a row.
  ASSERT_TRUE(one && *one);
  EXPECT_FALSE((*one)->enriched);
  EXPECT_TRUE((*one)->validated);
  EXPECT_EQ(leads::get_claimed_lead(pool(), c, other.tenant_id).value(), std::nullopt);

  // An empty restriction runs no statement at all.
  auto closed = closed_pool();
  EXPECT_TRUE(leads::get_claimed_leads(*closed, t.tenant_id, {.lead_ids = std::vector<std::int64_t>{}}, {}, {}));
  EXPECT_EQ(leads::get_claimed_leads_count(*closed, t.tenant_id, {.lead_ids = std::vector<std::int64_t>{}}).value(), 0);
  // Control for the two calls above: without the empty list the count needs a statement and fails,
  // which shows that the pool is really closed.
  EXPECT_FALSE(leads::get_claimed_leads_count(*closed, t.tenant_id, {}));
}

// A claim without a time can't be turned into a result row. The read then reports an error and
// gives up the good row OK-1 as well, instead of returning a shorter page that would look
// complete.
TEST_F(PipelineRowsTest, UnreadableRowFailsTheWholeRead) {
  auto t = add_member();
  add_claim(t, 201, "OK-1", "2024-01-01T00:00:00+00:00");
  add_claim(t, 202, "NO-TIME", std::nullopt);
  auto page = leads::get_claimed_leads(pool(), t.tenant_id, {}, {}, {});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text().rfind("Database error: ", 0), 0u);
}

// Of three requested pairs, one row is made. Lead 302 is already held by the tenant and keeps its
// old docket and time; lead 301 is listed twice and its first docket, N-301, wins. The answer
// lists the rows created, not the ones skipped.
TEST_F(PipelineRowsTest, InsertSkipsHeldLeadsAndKeepsTheirRows) {
  auto t = add_member();
  auto other = add_member();
  auto held = add_claim(t, 302, "OLD-302", "2020-01-01T00:00:00+00:00");
  auto tx = pool().begin();
  ASSERT_TRUE(tx);
  auto made = leads::insert_claimed_leads(*tx, t.tenant_id, t.user_id, {{301, "N-301"}, {302, "NEW-302"}, {301, "AGAIN"}});
  ASSERT_TRUE(made) << made.error().text();
  // The commit has to come before the read through pool() below, because another connection does
  // not see the rows of an open transaction.
  ASSERT_TRUE(tx->commit());
  ASSERT_EQ(made->size(), 1u);
  const auto& c = (*made)[0];
  EXPECT_EQ(c.lead_id, 301);
  EXPECT_EQ(c.docket_number, "N-301");
  EXPECT_EQ(c.id.size(), 36u);
  EXPECT_EQ(leads::get_claimed_lead(pool(), c.id, t.tenant_id).value(), c);  // the stored row is the answer
  EXPECT_EQ(value("SELECT docket_number || claimed_at FROM claimed_leads WHERE id = $1", db::pg::Params().add(held)),
            "OLD-3022020-01-01T00:00:00+00:00");
  // Another tenant claims the same lead on its own.
  auto theirs = leads::insert_claimed_leads(pool(), other.tenant_id, other.user_id, {{301, "N-301"}});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), 1u);
}

// Ids of another tenant are passed over without an error, in the batch read and in the marks
// alike, so a successful mark does not mean that a row was changed.
TEST_F(PipelineRowsTest, BatchReadAndMarksStayInTheTenant) {
  auto t = add_member();
  auto other = add_member();
  auto mine = add_claim(t, 401, "M-1", "2024-02-01T00:00:00+00:00");
  auto mine2 = add_claim(t, 402, "M-2", "2024-02-02T00:00:00+00:00");
  auto theirs = add_claim(other, 401, "T-1", "2024-02-01T00:00:00+00:00");

  // Four ids give one row: the repeated id counts once, and the foreign and the unknown one drop
  // out.
  auto got = leads::get_claimed_leads_by_ids(pool(), t.tenant_id, {mine, mine, theirs, "nope"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, mine);
  auto closed = closed_pool();
  EXPECT_TRUE(leads::get_claimed_leads_by_ids(*closed, t.tenant_id, {}).value().empty());
  EXPECT_TRUE(leads::mark_exported(*closed, t.tenant_id, {}));

  ASSERT_TRUE(leads::mark_enriched(pool(), mine, t.tenant_id));
  ASSERT_TRUE(leads::mark_validated(pool(), mine, t.tenant_id));
  ASSERT_TRUE(leads::mark_exported(pool(), t.tenant_id, {mine, mine2, theirs}));
  // Succeeds although the claim belongs to the other tenant; the check of untouched below shows
  // that nothing was written.
  ASSERT_TRUE(leads::mark_enriched(pool(), theirs, t.tenant_id));
  auto row = *leads::get_claimed_lead(pool(), mine, t.tenant_id).value();
  EXPECT_TRUE(row.enriched && row.validated && row.exported);
  EXPECT_TRUE(row.enriched_at && row.enriched_at->ends_with("+00:00"));
  auto row2 = *leads::get_claimed_lead(pool(), mine2, t.tenant_id).value();
  EXPECT_EQ(row2.exported_at, row.exported_at);  // one time for the whole export
  auto untouched = *leads::get_claimed_lead(pool(), theirs, other.tenant_id).value();
  EXPECT_FALSE(untouched.enriched || untouched.exported);
}

// Pins the time windows of the two sums. The daily sum stays within the current UTC day, while the
// monthly one starts at the first of the month and has no upper end, since the event of 2999 is
// counted. The quantities all differ, which helps to tell from a wrong total which event slipped
// in.
TEST_F(PipelineRowsTest, UsageSumsByUtcDayAndMonth) {
  auto t = add_member();
  auto other = add_member();
  using namespace std::chrono;
  auto now = system_clock::now();
  auto today = core::day_key(now);
  auto month_start = core::month_key(now) + "-01T00:00:00+00:00";
  auto yesterday_late = core::day_key(now - hours(24)) + "T23:59:59+00:00";
  // On the first of a month yesterday lies in the previous month, so its 7 must then stay out of
  // the monthly sum.
  bool yesterday_in_month = core::month_key(now - hours(24)) == core::month_key(now);
  auto add = [&](const Member& m, std::string type, int q, std::string at) {
    // billing_period is 'x' in all these rows and they are still summed, so the windows go by
    // created_at and not by that column.
    exec("INSERT INTO usage_events (id, tenant_id, event_type, quantity, billing_period, created_at) "
         "VALUES ($1, $2, $3, $4, 'x', $5)",
         db::pg::Params().add(core::random_uuid()).add(m.tenant_id).add(type).add(q).add(at));
  };
  add(t, "lead_claim", 3, today + "T00:00:00+00:00");
  add(t, "lead_claim", 5, today + "T12:00:00.25+00:00");
  add(t, "lead_claim", 7, yesterday_late);
  add(t, "lead_claim", 11, month_start);
  add(t, "lead_claim", 13, "2999-01-01T00:00:00+00:00");
  add(t, "lead_claim", 17, "1999-12-31T23:59:59+00:00");
  add(t, "Lead_claim", 19, today + "T01:00:00+00:00");
  add(other, "lead_claim", 23, today + "T01:00:00+00:00");
  // The sum 2147483647 + 2 = 2147483649 does not fit a signed 32-bit integer; less 2^32 it becomes
  // -2147483647, the value expected below.
  add(t, "huge", 2147483647, today + "T01:00:00+00:00");
  add(t, "huge", 2, today + "T02:00:00+00:00");

  // On the first, month_start is today's midnight, so the 11 joins the daily sum: 19 daily, 32
  // monthly. On the 15th it is 8 daily and 39 monthly, with yesterday's 7. The 17 is too old, the
  // 19 has a type in different case and the 23 belongs to another tenant.
  bool first_of_month = today.ends_with("-01");
  int daily = 3 + 5 + (first_of_month ? 11 : 0);
  int monthly = 3 + 5 + 11 + 13 + (yesterday_in_month ? 7 : 0);
  EXPECT_EQ(usage::get_daily_usage(pool(), t.tenant_id, "lead_claim").value(), daily);
  EXPECT_EQ(usage::get_monthly_usage(pool(), t.tenant_id, "lead_claim").value(), monthly);
  EXPECT_EQ(usage::get_daily_usage(pool(), t.tenant_id, "enrichment").value(), 0);
  EXPECT_EQ(usage::get_monthly_usage(pool(), t.tenant_id, "enrichment").value(), 0);
  EXPECT_EQ(usage::get_daily_usage(pool(), t.tenant_id, "huge").value(), -2147483647);

  // An event may lack a user and still counts for the tenant. The two records add up to 2 instead
  // of replacing each other, and record_usage fills billing_period with the current month itself.
  auto first = usage::record_usage(pool(), t.tenant_id, std::nullopt, "export", 1);
  auto second = usage::record_usage(pool(), t.tenant_id, t.user_id, "export", 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(value("SELECT COALESCE(user_id, 'none') || ' ' || billing_period FROM usage_events WHERE id = $1",
                  db::pg::Params().add(*first)),
            "none " + core::month_key(system_clock::now()));
  EXPECT_EQ(usage::get_daily_usage(pool(), t.tenant_id, "export").value(), 2);
}

// Names need not be unique within a tenant, and the filter text is not parsed at this layer, as
// "not json" is accepted. The list is sorted by name, which puts Zed last although it was created
// first; the order of the two Alphas is left open.
TEST_F(PipelineRowsTest, SavedSearchRowsByNameWithinTheTenant) {
  auto t = add_member();
  auto other = add_member();
  auto zed = searches::create_saved_search(pool(), t.tenant_id, t.user_id, "Zed", std::nullopt, "{\"a\":1}");
  auto alpha = searches::create_saved_search(pool(), t.tenant_id, t.user_id, "Alpha", "", "not json");
  auto alpha2 = searches::create_saved_search(pool(), t.tenant_id, t.user_id, "Alpha", "second", "{}");
  ASSERT_TRUE(zed && alpha && alpha2);
  EXPECT_EQ(zed->created_at, zed->updated_at);
  EXPECT_TRUE(zed->created_at.ends_with("+00:00"));
  ASSERT_TRUE(searches::create_saved_search(pool(), other.tenant_id, other.user_id, "Beta", std::nullopt, "{}"));

  auto list = searches::get_saved_searches(pool(), t.tenant_id);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Alpha");
  EXPECT_EQ((*list)[1].name, "Alpha");
  EXPECT_EQ((*list)[2], *zed);
  // The tenant is part of the match, so the other tenant gets false and the row survives for the
  // next line to delete. Deleting it once more answers false, not an error.
  EXPECT_EQ(searches::delete_saved_search(pool(), zed->id, other.tenant_id).value(), false);
  EXPECT_EQ(searches::delete_saved_search(pool(), zed->id, t.tenant_id).value(), true);
  EXPECT_EQ(searches::delete_saved_search(pool(), zed->id, t.tenant_id).value(), false);
  EXPECT_EQ(searches::get_saved_searches(pool(), other.tenant_id)->size(), 1u);
}

}  // namespace
