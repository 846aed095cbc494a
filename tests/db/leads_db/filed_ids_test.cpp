// The claimed-lead filing filter of the catalogue: short id lists (looked up by key) and long
// ones (matched as a set over the date range) give exactly the ids the capped filtered list
// gives for the same ids and bounds, with ids beyond the column's range matching nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "catalogue_fixture.h"
#include "db/leads_db/leads.h"

using leads_fixture::catalogue;

namespace {

// Takes its argument by value, so the caller's list keeps its order. Repeats are kept, so an id
// returned twice still breaks an equality check.
std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FiledLeadIds, ShortAndLongListsMatchTheFilteredListForTheSameBounds) {
  ASSERT_EQ(catalogue().error, "");
  const auto& db = catalogue().db;
  // Ids 1 to 3000 plus the ten awkward ones make 3010 for the long cases; the short cases use the
  // first 300.
  std::vector<std::int64_t> every(3000);
  std::iota(every.begin(), every.end(), 1);
  for (std::int64_t awkward = 900001; awkward <= 900010; ++awkward) every.push_back(awkward);
  std::vector<std::int64_t> few(every.begin(), every.begin() + 300);
  // 2147483648 is one above the largest 32-bit integer and the last is the largest 64-bit one; -1
  // fits the column but names no lead.
  std::vector<std::int64_t> beyond = {-1, 2147483648LL, 9223372036854775807LL};
  // Lead 7 is among the first 300 ids, so the one-day case has at least one match. The status
  // condition mirrors the one in the filtered list, which would otherwise leave the lead out.
  auto day = test_support::PgServer::query_value(catalogue().owner_url,
                                                 "SELECT filing_date FROM leads WHERE id = 7 AND phase1_status = 'complete'");
  ASSERT_TRUE(day && !day->empty());

  struct {
    const char* name;
    std::vector<std::int64_t> ids;
    std::optional<std::string> from, to;
  } cases[] = {
      {"long, both bounds", every, "2024-01-01", "2024-12-31"},
      {"long, lower bound", every, "2025-06-01", std::nullopt},
      {"long, upper bound", every, std::nullopt, "2022-03-15"},
      {"short, both bounds", few, "2023-01-01", "2025-12-31"},
      {"short, one day (bounds inclusive)", few, *day, *day},
  };
  for (const auto& c : cases) {
    records::LeadFilter f;
    f.include_lead_ids = c.ids;
    f.filing_date_from = c.from;
    f.filing_date_to = c.to;
    auto expected = db::leads_db::get_filtered_lead_ids(db, f);
    ASSERT_TRUE(expected) << expected.error().message;
    // A list cut off by its cap would be no measure for the other query.
    ASSERT_LT(expected->size(), 10'000u);
    EXPECT_FALSE(expected->empty()) << c.name;

    auto ids = c.ids;
    ids.insert(ids.end(), beyond.begin(), beyond.end());
    // A query returning one row per repeated input id would give five ids too many here and fail
    // the comparison.
    ids.insert(ids.end(), c.ids.begin(), c.ids.begin() + 5);  // repeats
    auto got = db::leads_db::get_filed_lead_ids(db, ids, c.from, c.to);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(sorted(*got), sorted(*expected)) << c.name;
  }
  // An empty filter restricts nothing, whereas an empty id list below selects nothing.
  EXPECT_FALSE(db::leads_db::get_filtered_lead_ids(db, {})->empty());
  auto none = db::leads_db::get_filed_lead_ids(db, {}, "2000-01-01", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto out_of_range = db::leads_db::get_filed_lead_ids(db, beyond, "2000-01-01", std::nullopt);
  ASSERT_TRUE(out_of_range) << out_of_range.error().message;
  EXPECT_TRUE(out_of_range->empty());
}

}  // namespace
