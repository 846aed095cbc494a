// The filter builders: the WHERE text and parameters of each filter key, and what PostgreSQL
// selects with them from the awkward rows of the fixture catalogue.
#include <gtest/gtest.h>

#include "catalogue_fixture.h"
#include "codec/json.h"
#include "core/sql_text.h"
#include "db/leads_db/filter_sql.h"

using db::leads_db::FilterSql;
using records::LeadFilter;

namespace {

// The condition each builder starts with, so every later clause can be appended with AND. The
// alias l must be the leads table in the query that uses the text.
const std::string P = "WHERE l.phase1_status = 'complete'";
// PostgreSQL puts NULL first in a descending sort, so without NULLS LAST an undated event would be
// taken as the latest. A lead without events yields NULL, which satisfies neither bound.
const std::string kLatest =
    "(SELECT ce.event_date FROM calendar_events ce WHERE ce.lead_id = l.id ORDER BY ce.event_date DESC NULLS LAST LIMIT 1)";
// Three placeholders per name, so each searched name adds its pattern three times to the
// parameters. The joined form lets a text spanning both parts match, as "x o%" does below.
const std::string kDefName = "(d.given_name ILIKE ? OR d.surname ILIKE ? OR (d.given_name || ' ' || d.surname) ILIKE ?)";
const std::string kPlName = "(p.given_name ILIKE ? OR p.surname ILIKE ? OR (p.given_name || ' ' || p.surname) ILIKE ?)";

// Goes through the JSON decoder, so the cases cover how absent, null and empty keys arrive as well
// as what the builder makes of them. A decoding failure is reported and an empty filter is used in
// its place.
LeadFilter filter(std::string_view json) {
  auto v = codec::parse_args(json);
  EXPECT_TRUE(v) << json;
  auto f = codec::decode<LeadFilter>(*v);
  EXPECT_TRUE(f) << json << ": " << f.error();
  return f.value_or(LeadFilter{});
}

// Ids of the awkward rows (900000..900999) that the WHERE text selects, as the server runs it.
std::vector<std::int64_t> matching_awkward_ids(const FilterSql& f) {
  const auto& c = leads_fixture::catalogue();
  // The clauses name d and p, so both joins must be present. They are LEFT joins so that a lead
  // without a defendant or plaintiff is dropped only by a clause under test. The id range is
  // written as literals, which leaves the placeholder numbering to the builder's own values.
  std::string sql = core::convert_placeholders(
      "SELECT l.id FROM leads l LEFT JOIN persons d ON l.defendant_id = d.id LEFT JOIN persons p ON l.plaintiff_id = p.id " +
      f.where_sql + " AND l.id BETWEEN 900000 AND 900999 ORDER BY l.id");
  db::pg::Params params;
  // Values are bound in the order of their placeholders; a builder that adds a clause and its
  // values in different orders would select the wrong rows here.
  for (const auto& v : f.params) params.add(v);
  auto rows = c.db.pool->exec(sql, params);
  EXPECT_TRUE(rows) << rows.error().message << "\n" << sql;
  std::vector<std::int64_t> ids;
  // A failed query has already been reported above and gives an empty list. A NULL id would become
  // -1, which no expected list holds.
  if (rows)
    for (int i = 0; i < rows->size(); ++i) ids.push_back(rows->int64(i, 0).value_or(-1));
  return ids;
}

// One filter with everything expected of it. The ids must be listed in ascending order, because
// they are compared as a sequence with rows the query sorts by id.
struct Case {
  std::string json;
  std::string where;
  std::vector<std::string> params;
  std::vector<std::int64_t> ids;  // of 900001..900007
};

// A failed assertion in SetUp keeps the test body from running, so a catalogue that could not be
// made gives its own error once, not one failure per case.
class FilterSqlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(leads_fixture::catalogue().error, ""); }
};

TEST_F(FilterSqlTest, EachKeyOfTheLeadFilter) {
  // The base condition alone selects these six; 900004 is not among them, so no case may expect
  // it.
  const std::vector<std::int64_t> all_complete = {900001, 900002, 900003, 900005, 900006, 900007};
  // False, null and empty lists add no clause, while an empty name does. Name texts are wrapped in
  // % and matched without regard to case, and wildcards inside them stay active: "o%h" becomes
  // "%o%h%", and the underscore of "ZED_" stands for any one character. Each list value gets its
  // own placeholder, but a whole id list travels as one array value, so its length does not change
  // the text.
  const Case cases[] = {
      {"{}", P, {}, all_complete},
      {R"({"has_felony":false,"has_enriched_address":null,"counties":[],"include_lead_ids":[]})", P, {}, all_complete},
      {R"({"counties":["Awkward","apple"]})", P + " AND l.county IN (?, ?)", {"Awkward", "apple"},
       {900002, 900003, 900005, 900006, 900007}},
      {R"({"case_types":["Criminal"]})", P + " AND l.case_type IN (?)", {"Criminal"}, {900003, 900005}},
      {R"({"case_statuses":["Closed"]})", P + " AND l.case_status IN (?)", {"Closed"}, {900003}},
      {R"({"filing_date_from":"2026-02-01"})", P + " AND l.filing_date >= ?", {"2026-02-01"}, {900002, 900003, 900006}},
      {R"({"filing_date_to":"2026-01-31"})", P + " AND l.filing_date <= ?", {"2026-01-31"}, {900005, 900007}},
      // The undated event of 900002 does not hide its 2027 hearing.
      {R"({"next_hearing_from":"2027-01-01"})", P + " AND " + kLatest + " >= ?", {"2027-01-01"}, {900002}},
      // 900002 has an event inside the range, but its latest one lies after it.
      {R"({"next_hearing_from":"2026-01-01","next_hearing_to":"2026-12-31"})",
       P + " AND " + kLatest + " >= ? AND " + kLatest + " <= ?", {"2026-01-01", "2026-12-31"}, {900003}},
      {R"({"next_hearing_to":"2025-12-31"})", P + " AND " + kLatest + " <= ?", {"2025-12-31"}, {900005}},
      {R"({"defendant_name":"o%h"})", P + " AND " + kDefName, {"%o%h%", "%o%h%", "%o%h%"}, {900002}},
      {R"({"defendant_name":"ZED_"})", P + " AND " + kDefName, {"%ZED_%", "%ZED_%", "%ZED_%"}, {900002}},
      {R"({"defendant_name":"x o%"})", P + " AND " + kDefName, {"%x o%%", "%x o%%", "%x o%%"}, {900002}},
      // The empty text still adds the clause: leads without a defendant row drop out.
      {R"({"defendant_name":""})", P + " AND " + kDefName, {"%%", "%%", "%%"}, {900002, 900003}},
      {R"({"plaintiff_name":"acme"})", P + " AND " + kPlName, {"%acme%", "%acme%", "%acme%"}, {900002}},
      {R"({"plaintiff_names":["nobody","ACME"]})", P + " AND (" + kPlName + " OR " + kPlName + ")",
       {"%nobody%", "%nobody%", "%nobody%", "%ACME%", "%ACME%", "%ACME%"}, {900002}},
      {R"({"has_enriched_address":true})", P + " AND d.street IS NOT NULL AND d.street != ''", {}, {900002}},
      {R"({"has_felony":true})", P + " AND EXISTS (SELECT 1 FROM charges c WHERE c.lead_id = l.id AND c.is_felony = true)",
       {}, {900002}},
      {R"({"charge_grades":["ZZ","M2"]})",
       P + " AND EXISTS (SELECT 1 FROM lead_charges lc2 WHERE lc2.lead_id = l.id AND lc2.grade IN (?, ?))", {"ZZ", "M2"},
       {900003, 900005}},
      {R"({"statutes":["AWK 2"]})",
       P + " AND EXISTS (SELECT 1 FROM lead_charges lc3 JOIN statutes s ON lc3.statute_id = s.id WHERE lc3.lead_id = "
           "l.id AND s.full_code IN (?))",
       {"AWK 2"}, {900002}},
      // NaN sorts above every number in PostgreSQL, so 900003's NaN claim passes a minimum.
      {R"({"claim_amount_min":1000})", P + " AND l.claim_amount >= CAST(? AS DOUBLE PRECISION)", {"1000"},
       {900002, 900003, 900005}},
      {R"({"claim_amount_max":1500.5})", P + " AND l.claim_amount <= CAST(? AS DOUBLE PRECISION)", {"1500.5"}, {900002}},
      {R"({"arresting_agencies":["Awkward Agency"]})", P + " AND l.arresting_agency IN (?)", {"Awkward Agency"},
       {900003, 900005}},
      {R"({"townships":["Awkward Township"]})", P + " AND l.township IN (?)", {"Awkward Township"}, {900002, 900005}},
      {R"({"courts":["Awkward Court 1"]})", P + " AND l.court_office IN (?)", {"Awkward Court 1"}, {900002, 900006}},
      // A question mark in a value stays a value.
      {R"({"search_text":"who?"})",
       P + " AND (l.docket_number ILIKE ? OR l.case_caption ILIKE ? OR l.primary_charge ILIKE ?)",
       {"%who?%", "%who?%", "%who?%"}, {900003}},
      // Ids beyond the column's 32-bit range match nothing instead of failing.
      {R"({"exclude_lead_ids":[900001,900002,9999999999]})", P + " AND l.id != ALL(CAST(? AS BIGINT[]))",
       {"{900001,900002,9999999999}"}, {900003, 900005, 900006, 900007}},
      {R"({"include_lead_ids":[900005,900003,900005,9223372036854775807]})", P + " AND l.id = ANY(CAST(? AS BIGINT[]))",
       {"{900005,900003,900005,9223372036854775807}"}, {900003, 900005}},
      {R"({"include_lead_ids":[900003,900005],"exclude_lead_ids":[900005]})",
       P + " AND l.id != ALL(CAST(? AS BIGINT[])) AND l.id = ANY(CAST(? AS BIGINT[]))", {"{900005}", "{900003,900005}"},
       {900003}},
      // Several keys: clauses and values in the fixed order, whatever the JSON order.
      {R"({"include_lead_ids":[5,7],"has_felony":false,"defendant_name":"smi","counties":["A","B"]})",
       P + " AND l.county IN (?, ?) AND " + kDefName + " AND l.id = ANY(CAST(? AS BIGINT[]))",
       {"A", "B", "%smi%", "%smi%", "%smi%", "{5,7}"}, {}},
  };
  for (const auto& c : cases) {
    auto sql = db::leads_db::build_lead_filter_where(filter(c.json));
    EXPECT_EQ(sql.where_sql, c.where) << c.json;
    EXPECT_EQ(sql.params, c.params) << c.json;
    // Comparing text and values alone would accept SQL that the server refuses or reads
    // differently, so each case is also run.
    EXPECT_EQ(matching_awkward_ids(sql), c.ids) << c.json;
  }
}

// A wrong number anywhere in a long text would bind a value to the wrong clause, which single-key
// cases can't show.
TEST_F(FilterSqlTest, EveryKeyAtOnceRunsWithItsPlaceholdersNumberedInOrder) {
  auto f = filter(R"({"counties":["Awkward"],"case_types":["Civil"],"case_statuses":["Active"],
    "filing_date_from":"2026-01-01","filing_date_to":"2026-12-31","next_hearing_from":"2026-01-01",
    "next_hearing_to":"2027-12-31","defendant_name":"zed","plaintiff_name":"acme","plaintiff_names":["acme"],
    "statutes":["AWK 2"],"has_enriched_address":true,"has_felony":true,"charge_grades":["F1"],
    "claim_amount_min":1000,"claim_amount_max":2000,"search_text":"AW-","include_lead_ids":[900002],
    "exclude_lead_ids":[1],"arresting_agencies":[],"townships":["Awkward Township"],"courts":["Awkward Court 1"]})");
  auto sql = db::leads_db::build_lead_filter_where(f);
  // Seven values come from the lists and dates up to the hearing bounds, nine from the three name
  // searches, three from the search text, two from the claim bounds, and one each from statutes,
  // grades, townships, courts, include and exclude: 27. The two flags and the empty agency list
  // add none.
  EXPECT_EQ(sql.params.size(), 27u);
  EXPECT_EQ(matching_awkward_ids(sql), std::vector<std::int64_t>{900002});
  // LeadCountCache::key_for builds its key from a WHERE text and its values, so text that varied
  // between equal filters would give them different keys.
  EXPECT_EQ(sql.where_sql, db::leads_db::build_lead_filter_where(f).where_sql);  // equal filters, equal text
}

// In the first case the include list holds only id 1, yet all six awkward leads come back, which
// shows the list is ignored rather than applied.
TEST_F(FilterSqlTest, ContextualVariant) {
  const Case cases[] = {
      // Options being computed, and the include list, are not read.
      {R"({"statutes":["X"],"arresting_agencies":["Y"],"townships":["Z"],"include_lead_ids":[1]})", P, {},
       {900001, 900002, 900003, 900005, 900006, 900007}},
      // The hearing bounds compare the lead's own column.
      {R"({"next_hearing_from":"2025-05-01"})", P + " AND l.next_hearing_date >= ?", {"2025-05-01"}, {900002, 900003}},
      {R"({"exclude_lead_ids":[900002,900003,4294967296]})", P + " AND l.id != ALL(CAST(? AS BIGINT[]))",
       {"{900002,900003,4294967296}"}, {900001, 900005, 900006, 900007}},
      {R"({"plaintiff_name":"a","plaintiff_names":["b","c"],"claim_amount_min":1000.0,"courts":["Awkward Court 2"],"search_text":"?"})",
       P + " AND " + kPlName + " AND (" + kPlName + " OR " + kPlName +
           ") AND l.claim_amount >= CAST(? AS DOUBLE PRECISION) AND l.court_office IN (?) AND (l.docket_number ILIKE ? OR "
           "l.case_caption ILIKE ? OR l.primary_charge ILIKE ?)",
       {"%a%", "%a%", "%a%", "%b%", "%b%", "%b%", "%c%", "%c%", "%c%", "1000", "Awkward Court 2", "%?%", "%?%", "%?%"}, {}},
  };
  for (const auto& c : cases) {
    auto sql = db::leads_db::build_contextual_filter_where(filter(c.json));
    EXPECT_EQ(sql.where_sql, c.where) << c.json;
    EXPECT_EQ(sql.params, c.params) << c.json;
    EXPECT_EQ(matching_awkward_ids(sql), c.ids) << c.json;
  }
}

// These placeholders carry their own numbers, which run on across clauses: with one date, two
// counties and one court they are ?1, then ?2 and ?3, then ?4. An empty list adds no clause, but
// an empty date text does, with the empty text as its value.
TEST(AnalyticsFilterSql, NumberedPlaceholders) {
  using records::AnalyticsFilterRequest;
  // The last case fills the request by position, so it depends on the field order: start date, end
  // date, counties, case types, courts.
  struct A {
    AnalyticsFilterRequest in;
    std::string where;
    std::vector<std::string> params;
  } cases[] = {
      {{}, P, {}},
      {{.counties = std::vector<std::string>{}}, P, {}},
      {{.date_to = "2024-12-31"}, P + " AND l.filing_date <= ?1", {"2024-12-31"}},
      {{.date_from = "", .counties = std::vector<std::string>{"A?", "B"}, .courts = std::vector<std::string>{"C"}},
       P + " AND l.filing_date >= ?1 AND l.county IN (?2, ?3) AND l.court_office IN (?4)", {"", "A?", "B", "C"}},
      {{"a", "b", std::vector<std::string>{"c1", "c2"}, std::vector<std::string>{"t1", "t2"},
        std::vector<std::string>{"o1", "o2"}},
       P + " AND l.filing_date >= ?1 AND l.filing_date <= ?2 AND l.county IN (?3, ?4) AND l.case_type IN (?5, ?6) AND "
           "l.court_office IN (?7, ?8)",
       {"a", "b", "c1", "c2", "t1", "t2", "o1", "o2"}},
  };
  for (const auto& c : cases) {
    auto sql = db::leads_db::build_analytics_filter_sql(c.in);
    EXPECT_EQ(sql.where_sql, c.where);
    EXPECT_EQ(sql.params, c.params);
  }
  // Index 4 is the case with every field set, so a case inserted before it would move the check to
  // another one. No question mark may remain, since PostgreSQL does not read it as a placeholder.
  EXPECT_EQ(core::convert_placeholders(db::leads_db::build_analytics_filter_sql(cases[4].in).where_sql).find("?"), std::string::npos);
}

TEST(FilterSqlText, IdArraysAndAmounts) {
  // Braces with nothing between them are PostgreSQL's empty array. Order, repeats and signs pass
  // through unchanged, so two lists with the same ids in another order give different values.
  EXPECT_EQ(db::leads_db::ids_to_pg_array_literal({}), "{}");
  EXPECT_EQ(db::leads_db::ids_to_pg_array_literal({5}), "{5}");
  EXPECT_EQ(db::leads_db::ids_to_pg_array_literal({5, 7, 5}), "{5,7,5}");
  EXPECT_EQ(db::leads_db::ids_to_pg_array_literal({-3}), "{-3}");
  // Amounts are written without an exponent or a trailing ".0", and with enough digits to read
  // back as the same double: 0.1 + 0.2 needs all seventeen, because "0.3" would be a different
  // number.
  struct {
    double v;
    std::string text;
  } amounts[] = {{1000.0, "1000"}, {1500.5, "1500.5"}, {0.25, "0.25"}, {-2.5, "-2.5"},
                 {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& a : amounts) EXPECT_EQ(db::leads_db::amount_text(a.v), a.text);
}

TEST(FilterSqlText, SortMaps) {
  using db::leads_db::sort_column;
  using db::leads_db::sort_direction;
  // A column name can't be sent as a bound value, so the request's text is only looked up and
  // never copied into the SQL. The match is exact, and anything unknown, even "County", falls back
  // to the filing date.
  EXPECT_EQ(sort_column(std::nullopt), "l.filing_date");
  EXPECT_EQ(sort_column("county"), "l.county");
  EXPECT_EQ(sort_column("County"), "l.filing_date");
  EXPECT_EQ(sort_column("case_type"), "l.case_type");
  EXPECT_EQ(sort_column("claim_amount"), "l.claim_amount");
  // This one refers to the alias nh, so a query sorted by it must join something under that name;
  // the joins used in this file don't.
  EXPECT_EQ(sort_column("next_hearing_date"), "nh.event_date");
  EXPECT_EQ(sort_column("l.id; DROP TABLE leads"), "l.filing_date");
  for (const char* asc : {"asc", "ASC"}) EXPECT_EQ(sort_direction(std::string(asc)), "ASC");
  // Only the two spellings above sort upwards. Mixed case, a trailing blank, an empty text and no
  // value at all give the descending order.
  for (const char* desc : {"Asc", "desc", "", "ASC "}) EXPECT_EQ(sort_direction(std::string(desc)), "DESC");
  EXPECT_EQ(sort_direction(std::nullopt), "DESC");
}

}  // namespace
