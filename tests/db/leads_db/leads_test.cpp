// The catalogue's data access on the fixture catalogue, read through the SELECT-only role:
// connecting, the lead lookups, the page with its cached total, the per-lead lists, judge
// names and the option lists.
#include <gtest/gtest.h>

#include "catalogue_fixture.h"
#include "codec/json.h"
#include "db/leads_db/details.h"
#include "db/leads_db/filter_sql.h"
#include "db/leads_db/leads.h"
#include "records/encode.h"
#include "db/leads_db/options.h"

using namespace std::chrono_literals;
using db::leads_db::LeadCountCache;
using db::leads_db::LeadsDatabase;
using leads_fixture::catalogue;
using test_support::PgServer;

namespace {

// Checks the catalogue's read functions against a real PostgreSQL database, mainly by comparing
// whole JSON texts or exact id lists, so a changed field, null rule or order shows up. Filters are
// written as JSON and decoded by the helper below, which records a failure for bad JSON and goes
// on with an empty filter. The fixture-based tests share one catalogue and one connection pool; a
// test that needs its own count cache copies the database object and replaces the cache in the
// copy. Rows added for a test go in through the owner's URL and must be removed again, because
// other tests count what the catalogue holds.
records::LeadFilter filter(std::string_view json) {
  auto v = codec::parse_args(json);
  auto f = v ? codec::decode<records::LeadFilter>(*v) : std::unexpected(v.error());
  EXPECT_TRUE(f) << json;
  return f.value_or(records::LeadFilter{});
}

// Keeps the order of the leads, so comparing the result also checks the sorting. Where no order is
// promised, the caller sorts the ids first.
std::vector<std::int64_t> ids_of(const std::vector<records::Lead>& leads) {
  std::vector<std::int64_t> ids;
  for (const auto& l : leads) ids.push_back(l.id);
  return ids;
}

// The assertion in SetUp is fatal, so a catalogue that could not be built fails the test before
// its body uses the database. db() hands out a const reference to the shared object, not a copy.
class LeadsDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(catalogue().error, ""); }
  const LeadsDatabase& db() { return catalogue().db; }
};

TEST_F(LeadsDbTest, ConnectLogsNoCredentialsAndNamesEachFailure) {
  const auto& url = catalogue().reader_url;
  testing::internal::CaptureStdout();
  auto ok = LeadsDatabase::connect(url);
  auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << ok.error().detail;
  auto user = url.substr(13, url.find(':', 13) - 13);
  auto password = url.substr(url.find(':', 13) + 1, url.find('@') - url.find(':', 13) - 1);
  // An exact comparison, so one extra word in the log fails the test. The database name is cut
  // from the last slash up to the question mark; without a query part, substr runs to the end of
  // the URL.
  EXPECT_EQ(out, "[LeadsDatabase] Connecting to Postgres: postgresql://" + PgServer::get().host() + ":" +
                     std::to_string(PgServer::get().port()) + url.substr(url.rfind('/'), url.find('?') - url.rfind('/')) +
                     "\n[LeadsDatabase] Successfully connected to Postgres\n");
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(out.find(user), std::string::npos);
  EXPECT_EQ(ok->count_cache->size(), 0u);

  // The first two URLs fail while being parsed, the last two while connecting. The last one puts
  // an "x" before the @, turning password "p" into "px". The altered password still contains the
  // real one, so the search for the real one in the loop catches either being printed.
  struct {
    std::string url, error;
  } failures[] = {
      {"", "Failed to parse PostgreSQL leads database URL"},
      {"postgresql://u:secret@[::1/db", "Failed to parse PostgreSQL leads database URL"},
      {PgServer::unreachable_url(), "Failed to connect to PostgreSQL leads database"},
      {url.substr(0, url.find('@')) + "x" + url.substr(url.find('@')), "Failed to connect to PostgreSQL leads database"},
  };
  for (const auto& f : failures) {
    testing::internal::CaptureStdout();
    auto r = LeadsDatabase::connect(f.url);
    auto printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r) << f.url;
    // The text is compared as a whole, so the message stays general; the cause is kept apart in
    // the error's detail.
    EXPECT_EQ(kv::Error(r.error()).text, f.error) << f.url;
    EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(password), std::string::npos) << printed;
  }
}

TEST_F(LeadsDbTest, TheAppRoleCannotWrite) {
  // PostgreSQL checks table privileges before it touches rows, so the refusal does not depend on
  // whether this id exists.
  auto r = db().pool->exec("UPDATE leads SET county = 'x' WHERE id = 900001");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("permission denied"), std::string::npos) << r.error().message;
}

TEST_F(LeadsDbTest, GetLeadReadsEveryJoinAndItsNullRules) {
  // The result has two layers: the outer one is false when the query failed, the inner one when no
  // lead has the id. Both must be tested before the double dereference.
  auto full = db::leads_db::get_lead(*db().pool, 900002);
  ASSERT_TRUE(full && *full) << (full ? "none" : full.error().message);
  // The dump fixes field names, their order and which fields are null. The judge's name here
  // leaves out the middle name, which get_judge_full_names includes for the same judge 9001.
  EXPECT_EQ(codec::dump(records::encode(**full)),
            R"({"id":900002,"docket_number":"AW-0002","dnh":null,"case_caption":"Acme Holdings LLC v. Zed_x O%Hara",)"
            R"("case_type":"Civil","case_status":"Active","filing_date":"2026-02-01","county":"Awkward",)"
            R"("court_office":"Awkward Court 1","otn":null,"complaint_number":null,"incident_number":null,)"
            R"("primary_participant":null,"dob":null,"docket_sheet_url":null,"court_summary_url":null,)"
            R"("defendant_id":990001,"plaintiff_id":990002,"court_id":7,"judge_id":9001,"judge_name":"Hon. Ada Quill III",)"
            R"("next_hearing_date":"2027-03-01","next_hearing_time":"01:00 PM","next_hearing_type":"Trial",)"
            R"("primary_charge":"Civil Complaint - Money Judgment","charge_count":3,"claim_amount":1500.5,)"
            R"("arresting_agency":null,"township":"Awkward Township","defendant_first_name":"Zed_x",)"
            R"("defendant_last_name":"O%Hara","defendant_middle_name":"Q","defendant_suffix":"Jr.",)"
            R"("defendant_phone":"(555) 010-0001","defendant_email":"zed@example.com","defendant_sex":"Male",)"
            R"("defendant_race":"White","defendant_city":"Erie","defendant_state":"PA","defendant_zip":"16501",)"
            R"("defendant_street":"1 Awkward Way","defendant_validated_street":"1 AWKWARD WAY",)"
            R"("defendant_validated_city":"ERIE","defendant_validated_state":"PA","defendant_validated_zip":"16501",)"
            R"("defendant_validated_zip4":"1234","defendant_address_validated":true,"defendant_address_deliverable":true,)"
            R"("defendant_address_deliverability_status":"Deliverable","defendant_docket_city":"Erie",)"
            R"("defendant_docket_state":"PA","defendant_docket_zip":"16501","plaintiff_first_name":"Acme Holdings LLC",)"
            R"("plaintiff_last_name":null,"plaintiff_is_organization":true,"plaintiff_phone":"(555) 010-0002",)"
            R"("plaintiff_email":"acme@example.com","defendant_attorney_name":"Dana Counsel, Esq.",)"
            R"("defendant_attorney_firm":"Counsel LLP","defendant_attorney_phone":"(555) 010-0100",)"
            R"("plaintiff_attorney_name":"Dana Counsel, Esq.","plaintiff_attorney_firm":"Counsel LLP",)"
            R"("plaintiff_attorney_phone":"(555) 010-0100"})");

  // The lead is compared with a default record in which three fields are set, so each other field
  // must come back at its default. The ids of the plaintiff and judge are kept even though nothing
  // can be shown for them.
  auto bare = db::leads_db::get_lead(*db().pool, 900001);
  ASSERT_TRUE(bare && *bare);
  records::Lead expected;
  expected.id = 900001;
  expected.plaintiff_id = 999999;  // names no row: its fields stay absent
  expected.judge_id = 9003;        // a judge without surname has no name
  EXPECT_EQ(codec::dump(records::encode(**bare)), codec::dump(records::encode(expected)));

  // The two spaces in the first name are intended: a missing given name leaves both separators
  // standing, since the lead query does not collapse white space.
  struct {
    std::int64_t id;
    std::optional<std::string> judge_name;
  } judges[] = {{900003, "Hon.  Prefixonly"}, {900005, "R. Stone Jr."}, {900006, std::nullopt}};
  for (const auto& j : judges) {
    auto lead = db::leads_db::get_lead(*db().pool, j.id);
    ASSERT_TRUE(lead && *lead);
    EXPECT_EQ((*lead)->judge_name, j.judge_name) << j.id;
  }
  auto nan_claim = db::leads_db::get_lead(*db().pool, 900003);
  // NaN equals nothing, itself included, so it needs isnan. An absent amount becomes 0 here and
  // fails the check, which keeps NaN and null apart.
  EXPECT_TRUE(std::isnan((*nan_claim)->claim_amount.value_or(0)));

  // 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits. Ids outside the
  // column's usual values must give "no lead", not an error.
  for (std::int64_t missing : {4294967296LL, -1LL, 0LL}) {
    auto none = db::leads_db::get_lead(*db().pool, missing);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none) << missing;
  }
}

TEST_F(LeadsDbTest, GetLeadsByIds) {
  // 900002 is given twice and comes back once; ids without a row, including one too large for 32
  // bits, are dropped silently.
  auto found = db::leads_db::get_leads_by_ids(*db().pool, {900002, 1, 900002, 99999999999, 900005, 123456789});
  ASSERT_TRUE(found) << found.error().message;
  auto ids = ids_of(*found);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 900002, 900005}));

  // More ids than a statement may have parameters: still one statement.
  std::vector<std::int64_t> many(70'000, 999'999'999);
  // PostgreSQL's protocol allows at most 65,535 parameters per statement, so 70,000 ids cannot
  // each be one. The single real id stands last, so a list cut short would not find it.
  many.back() = 900005;
  auto long_list = db::leads_db::get_leads_by_ids(*db().pool, many);
  ASSERT_TRUE(long_list) << long_list.error().message;
  EXPECT_EQ(ids_of(*long_list), (std::vector<std::int64_t>{900005}));

  // No ids: no connection is even asked for.
  auto closed = db::pg::Pool::open(catalogue().reader_url);
  ASSERT_TRUE(closed);
  (*closed)->close();
  auto empty = db::leads_db::get_leads_by_ids(**closed, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The counterpart that gives the empty case its meaning: with one id the closed pool is needed
  // and the call fails.
  EXPECT_FALSE(db::leads_db::get_leads_by_ids(**closed, {1}));
}

TEST_F(LeadsDbTest, FilteredIdsAreNewestFirstWithUndatedFirstAndIdsBreakingTies) {
  // The ids are given out of order to show that the filter's order does not count. 900001 has no
  // filing date and comes first; 900002, filed on 2026-02-01, comes last. 900004 is asked for but
  // not returned, so being named in include_lead_ids is not enough.
  auto ids = db::leads_db::get_filtered_lead_ids(db(), filter(R"({"include_lead_ids":[900002,900001,900006,900003,900004]})"));
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{900001, 900006, 900003, 900002}));
  auto all = db::leads_db::get_filtered_lead_ids(db(), filter("{}"));
  ASSERT_TRUE(all);
  // The full id list is not cut to a page size, and a filter that matches nothing gives an empty
  // list rather than an error.
  EXPECT_GT(all->size(), 1500u);
  auto none = db::leads_db::get_filtered_lead_ids(db(), filter(R"({"counties":["Nowhere"]})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LeadsDbTest, PagesFollowTheSortMapsAndTheIdTieBreak) {
  // "asc" and "ASC" are honoured, but "Asc" falls back to descending. "County" is no known sort
  // key either: all four leads share one county, so a real county sort would leave the ids alone
  // to decide, yet 900005 comes before 900002 as in the default sort. With limit 2 and offset 1
  // the default order 900006, 900003, 900002, 900005 gives 900003, 900002. NaN sorts above every
  // number, so 900003 follows 900002 by claim amount.
  struct {
    db::leads_db::PageRequest request;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {{}, {900006, 900003, 900002, 900005}},
      {{50, 0, std::nullopt, "asc"}, {900005, 900002, 900003, 900006}},
      {{50, 0, "filing_date", "Asc"}, {900006, 900003, 900002, 900005}},
      {{2, 1, std::nullopt, std::nullopt}, {900003, 900002}},
      {{0, 0, std::nullopt, std::nullopt}, {}},
      {{50, 4, std::nullopt, std::nullopt}, {}},
      {{50, 0, "next_hearing_date", std::nullopt}, {900006, 900002, 900003, 900005}},
      {{50, 0, "claim_amount", "ASC"}, {900002, 900005, 900003, 900006}},
      {{50, 0, "County", "ASC"}, {900005, 900002, 900003, 900006}},
  };
  auto f = filter(R"({"counties":["Awkward"]})");
  for (const auto& c : cases) {
    auto page = db::leads_db::get_leads_page(db(), f, c.request);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(ids_of(page->leads), c.ids) << c.request.limit << " " << c.request.offset << " "
                                          << c.request.sort_by.value_or("-") << " " << c.request.sort_order.value_or("-");
    // The total counts the matches of the filter, so it stays 4 even for limit 0 or an offset past
    // the end.
    EXPECT_EQ(page->total, 4);
    EXPECT_EQ(page->limit, c.request.limit);
    EXPECT_EQ(page->offset, c.request.offset);
  }
  // The limit is not clamped; PostgreSQL's own refusal reaches the caller word for word.
  auto negative = db::leads_db::get_leads_page(db(), f, {-1, 0, std::nullopt, std::nullopt});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "LIMIT must not be negative");
}

TEST_F(LeadsDbTest, TotalsComeFromTheCacheForThirtySeconds) {
  core::BootClock::time_point now{};
  // The copy shares the pool but gets its own cache with a clock the test moves by hand, so the
  // shared cache stays untouched and no real waiting is needed.
  LeadsDatabase cached = db();
  cached.count_cache = std::make_shared<LeadCountCache>([&] { return now; });
  const auto owner = catalogue().owner_url;
  // Clears what an aborted earlier run may have left, so that the first count is 0. Writing needs
  // the owner's URL, as the reader role may only select.
  ASSERT_TRUE(PgServer::exec(owner, "DELETE FROM leads WHERE county = 'Cache County'"));
  auto f = filter(R"({"counties":["Cache County"]})");

  auto first = db::leads_db::get_leads_page(cached, f, {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->total, 0);
  ASSERT_TRUE(PgServer::exec(owner, "INSERT INTO leads (id, county, phase1_status) VALUES (950001, 'Cache County', 'complete')"));

  now += 29s;
  // Limit, offset and sorting are not part of the cache key: a different page of the same filter
  // gets the same stored total.
  for (db::leads_db::PageRequest other : {db::leads_db::PageRequest{}, db::leads_db::PageRequest{10, 5, "county", "asc"}}) {
    auto again = db::leads_db::get_leads_page(cached, f, other);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->total, 0);  // the count of the first call, though the page is read afresh
  }
  EXPECT_EQ(ids_of(db::leads_db::get_leads_page(cached, f, {})->leads), std::vector<std::int64_t>{950001});
  // 29 s plus 1 s makes exactly 30 s, at which the entry no longer counts. The reads at 29 s did
  // not prolong it.
  now += 1s;
  EXPECT_EQ(db::leads_db::get_leads_page(cached, f, {})->total, 1);

  // A failing page on a miss still leaves its count behind.
  auto g = filter(R"({"counties":["Cache County","Awkward"]})");
  EXPECT_FALSE(db::leads_db::get_leads_page(cached, g, {-1, 0, std::nullopt, std::nullopt}));
  auto where = db::leads_db::build_lead_filter_where(g);
  // The key is built from the WHERE text and its parameters, as the page call does. The count is 4
  // leads of Awkward plus the 1 inserted above.
  EXPECT_EQ(cached.count_cache->get(LeadCountCache::key_for(where.where_sql, where.params)), 5);
  ASSERT_TRUE(PgServer::exec(owner, "DELETE FROM leads WHERE id = 950001"));
}

// Each call needs both a count and a page. If a call kept one connection while waiting for a
// second, enough parallel calls could hold the whole pool and wait for each other.
TEST_F(LeadsDbTest, ConcurrentMissesShareThePoolWithoutDeadlock) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      LeadsDatabase own = db();
      own.count_cache = std::make_shared<LeadCountCache>();  // every call misses
      // Offsets run from 0 to 11 and each page must be full, so the fixture needs at least 11 + 5
      // = 16 matching criminal leads.
      auto page = db::leads_db::get_leads_page(own, filter(R"({"case_types":["Criminal"]})"), {5, i, std::nullopt, std::nullopt});
      if (page && page->leads.size() == 5) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 12);
}

TEST_F(LeadsDbTest, ChargesEventsAndDocketEntriesInTheirOrders) {
  auto charges = db::leads_db::fetch_lead_charges(db(), 900002);
  ASSERT_TRUE(charges) << charges.error().message;
  // Charges follow their sequence number, with the unnumbered one last; the ids 9900003, 9900001,
  // 9900002 show that it is not id order. An empty description stays empty, and only a missing one
  // becomes "Unknown Charge".
  EXPECT_EQ(codec::dump(records::encode_list(*charges)),
            R"([{"id":9900003,"lead_id":900002,"sequence_number":1,"statute":"AWK 2","grade":"F1","description":"",)"
            R"("offense_date":"2026-01-02","disposition":null,"disposition_date":null,"is_lead_charge":true,)"
            R"("severity_rank":99,"is_felony":true},)"
            R"({"id":9900001,"lead_id":900002,"sequence_number":2,"statute":"AWK 1","grade":"M1",)"
            R"("description":"Unknown Charge","offense_date":"2026-01-01","disposition":null,"disposition_date":null,)"
            R"("is_lead_charge":false,"severity_rank":7,"is_felony":false},)"
            R"({"id":9900002,"lead_id":900002,"sequence_number":null,"statute":null,"grade":"S",)"
            R"("description":"Unknown Charge","offense_date":null,"disposition":"Dismissed",)"
            R"("disposition_date":"2026-03-01","is_lead_charge":false,"severity_rank":null,"is_felony":false}])");
  auto dangling = db::leads_db::fetch_lead_charges(db(), 900003);
  ASSERT_TRUE(dangling && dangling->size() == 1);
  EXPECT_EQ((*dangling)[0].statute, std::nullopt);
  EXPECT_EQ((*dangling)[0].description, "Unknown Charge");

  auto events = db::leads_db::fetch_lead_events(db(), 900002);
  ASSERT_TRUE(events) << events.error().message;
  // Newest first, with the undated event ahead of the dated ones. Its type and date are shown as
  // empty texts, while time, location, judge and status are null. Docket entries below follow the
  // same order.
  EXPECT_EQ(codec::dump(records::encode_list(*events)),
            R"([{"id":9900002,"lead_id":900002,"event_type":"","event_date":"","event_time":null,"location":null,)"
            R"("judge_name":null,"status":null},)"
            R"({"id":9900003,"lead_id":900002,"event_type":"Trial","event_date":"2027-03-01","event_time":"01:00 PM",)"
            R"("location":"Room 2","judge_name":null,"status":"Scheduled"},)"
            R"({"id":9900001,"lead_id":900002,"event_type":"Hearing","event_date":"2026-01-10","event_time":"09:00 AM",)"
            R"("location":"Room 1","judge_name":"Hon. Ada Quill III","status":"Completed"}])");

  auto docket = db::leads_db::fetch_docket_entries(db(), 900002);
  ASSERT_TRUE(docket) << docket.error().message;
  EXPECT_EQ(codec::dump(records::encode_list(*docket)),
            R"([{"id":9900002,"lead_id":900002,"filed_date":"","entry_text":"","filer":null,"applies_to":null},)"
            R"({"id":9900003,"lead_id":900002,"filed_date":"2026-02-15","entry_text":"Hearing Scheduled","filer":null,)"
            R"("applies_to":"O%Hara, Zed_x"},)"
            R"({"id":9900001,"lead_id":900002,"filed_date":"2026-02-01","entry_text":"Complaint Filed",)"
            R"("filer":"Plaintiff","applies_to":null}])");

  for (std::int64_t id : {900001LL, 4294967296LL, -5LL}) {
    EXPECT_TRUE(db::leads_db::fetch_lead_charges(db(), id)->empty()) << id;
    EXPECT_TRUE(db::leads_db::fetch_lead_events(db(), id)->empty()) << id;
    EXPECT_TRUE(db::leads_db::fetch_docket_entries(db(), id)->empty()) << id;
  }
}

TEST_F(LeadsDbTest, JudgeFullNames) {
  // The repeated 9001 gives one entry and the unknown 424242 none. Judge 9003 maps to an empty
  // text here, whereas get_lead leaves the name of the same judge absent.
  auto names = db::leads_db::get_judge_full_names(db(), {9001, 9001, 9002, 9003, 9004, 9006, 424242});
  ASSERT_TRUE(names) << names.error().message;
  std::unordered_map<std::int64_t, std::string> expected = {
      {9001, "Hon. Ada Beatrix Quill III"}, {9002, "Ann Marie Lee Smith"}, {9003, ""},
      {9004, "R. Stone Jr."},              {9006, "Emptygiven"},
  };
  EXPECT_EQ(*names, expected);
  EXPECT_TRUE(db::leads_db::get_judge_full_names(db(), {})->empty());
  // Unicode spaces count too: the ideographic space, line separator and no-break space are treated
  // like blank and tab. Both ends are trimmed and the run between the letters becomes one plain
  // space.
  EXPECT_EQ(db::leads_db::collapse_white_space("\u3000 a\u2028\u00a0b \t"), "a b");
}

TEST_F(LeadsDbTest, FixedOptionListsSortByBytesAndIncludeIncompleteLeads) {
  auto o = db::leads_db::get_filter_options(db());
  ASSERT_TRUE(o) << o.error().message;
  for (const auto* list : {&o->counties, &o->case_types, &o->case_statuses, &o->charge_grades, &o->courts})
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
  EXPECT_EQ(o->counties.back(), "apple");  // lower case after every capital
  EXPECT_NE(std::find(o->counties.begin(), o->counties.end(), "Zebra"), o->counties.end());
  // An exact count of the fixture's counties, so a lead left behind by another test or a county
  // added to the fixture breaks it.
  EXPECT_EQ(o->counties.size(), 33u);
  EXPECT_EQ(o->case_types.front(), "");  // the empty text is a value; the pending lead counts
  EXPECT_NE(std::find(o->case_statuses.begin(), o->case_statuses.end(), "Odd Status"), o->case_statuses.end());
  EXPECT_NE(std::find(o->charge_grades.begin(), o->charge_grades.end(), "ZZ"), o->charge_grades.end());
  EXPECT_EQ(std::find(o->courts.begin(), o->courts.end(), ""), o->courts.end());
  // These three lists are left empty by this call; get_contextual_filter_options fills them for a
  // given filter.
  EXPECT_TRUE(o->statutes.empty() && o->arresting_agencies.empty() && o->townships.empty());
}

TEST_F(LeadsDbTest, ContextualOptionListsFollowTheFilter) {
  // The statute without a code comes last, although an empty text would sort first by bytes.
  const std::string expected =
      R"({"statutes":[{"full_code":"AWK 1","description":null},{"full_code":"AWK 2","description":""},)"
      R"({"full_code":"","description":"Codeless Statute"}],"arresting_agencies":["Awkward Agency"],)"
      R"("townships":["Awkward Township"]})";
  // The second filter adds statutes, agencies, townships and lead ids that would change the result
  // if applied. The same expected text for both shows that these four parts are ignored and the
  // county alone narrows the lists.
  for (auto json : {R"({"counties":["Awkward"]})",
                    R"({"counties":["Awkward"],"statutes":["X"],"arresting_agencies":["Y"],"townships":["Z"],"include_lead_ids":[1]})"}) {
    auto o = db::leads_db::get_contextual_filter_options(db(), filter(json));
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(codec::dump(records::encode(*o)), expected) << json;
  }
  auto all = db::leads_db::get_contextual_filter_options(db(), filter("{}"));
  ASSERT_TRUE(all);
  EXPECT_LE(all->arresting_agencies.size(), 200u);
  EXPECT_TRUE(std::is_sorted(all->townships.begin(), all->townships.end()));
}

// Stands outside the fixture class because it needs a database with the schema and no rows; it
// therefore checks for the server itself and drops its database at the end.
TEST(LeadsDbEmpty, AnEmptyCatalogueGivesEmptyLists) {
  ASSERT_TRUE(PgServer::get().available());
  auto url = PgServer::get().create_database("leads_empty");
  ASSERT_TRUE(PgServer::exec(url, leads_fixture::read_text(leads_fixture::source_root() / "scripts/catalogue/schema.sql")));
  testing::internal::CaptureStdout();
  auto empty = LeadsDatabase::connect(url);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(empty);
  auto fixed = db::leads_db::get_filter_options(*empty);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(codec::dump(records::encode(*fixed)),
            R"({"counties":[],"case_types":[],"case_statuses":[],"charge_grades":[],"statutes":[],)"
            R"("arresting_agencies":[],"townships":[],"courts":[]})");
  auto contextual = db::leads_db::get_contextual_filter_options(*empty, records::LeadFilter{});
  ASSERT_TRUE(contextual);
  EXPECT_EQ(codec::dump(records::encode(*contextual)), R"({"statutes":[],"arresting_agencies":[],"townships":[]})");
  auto page = db::leads_db::get_leads_page(*empty, records::LeadFilter{}, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 0);
  PgServer::get().drop_database(url);
}

}  // namespace
