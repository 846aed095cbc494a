// The analytics records: the filter's cache-key text and its digest byte for byte, the
// "filters" argument in both forms, and the strict reading of cached results.
#include <gtest/gtest.h>

#include "analytics/cache_key.h"
#include "codec/json.h"
#include "records/analytics.h"
#include "records/encode.h"

namespace {

using records::AnalyticsFilterArg;
using records::AnalyticsFilterRequest;

// All five members are written even when absent, as null, with the names in alphabetical order and
// no spaces.
constexpr const char* kEmptyKeyText = R"({"case_types":null,"counties":null,"courts":null,"date_from":null,"date_to":null})";

// Parses the text, then decodes it as the argument. Either step's error is passed on unchanged, so
// a test can look for parts of it.
kv::Result<AnalyticsFilterRequest, std::string> filter_from(std::string_view json) {
  auto v = codec::parse_args(json);
  if (!v) return std::unexpected(v.error());
  auto a = codec::decode<AnalyticsFilterArg>(*v);
  if (!a) return std::unexpected(a.error());
  return a->filter;
}

// The digests are fixed in full because they are cache keys: a change to the text's bytes would
// give new keys, and results stored under the old ones would no longer be found.
TEST(AnalyticsCacheKey, EmptyFilterTextsAndDigests) {
  AnalyticsFilterRequest none;
  EXPECT_EQ(records::cache_key_text(none), kEmptyKeyText);
  // 19 + 16 + 14 + 17 + 15 characters, one part per member with its comma or braces.
  EXPECT_EQ(std::string(kEmptyKeyText).size(), 81u);
  EXPECT_EQ(analytics::analytics_cache_key("analytics:by_county", none),
            "analytics:by_county:106139ce53c3bb55aeb254e6959df2b57e44c6733ec005be020628f53c083cc8");
  // Extra arguments turn the text into a JSON array with the filter first, so 10 gives [{...},10].
  EXPECT_EQ(records::cache_key_text(none, {std::int32_t{10}}), std::string("[") + kEmptyKeyText + ",10]");
  EXPECT_EQ(analytics::analytics_cache_key_with_args("analytics:top_charges", none, {std::int32_t{10}}),
            "analytics:top_charges:e8059d9adb124db77a3153ded4d5bd0709c7e0ef3e8af1ceb828ad66cf1e17ae");
  EXPECT_EQ(analytics::analytics_cache_key_with_args("analytics:top_plaintiffs", none,
                                                     {std::int32_t{10}, std::optional<std::string>{}}),
            "analytics:top_plaintiffs:7345429b62ce3f517e2506bda878b29d1cf708978059eaab4f410cd6c29eb27b");
  EXPECT_EQ(analytics::analytics_cache_key_with_args("analytics:v2", none,
                                                     {std::optional<std::string>("week"), true}),
            "analytics:v2:dd0d6e8ef026e5b3f1663980cbb30f528a22b9c3c6cdba9617d2199ff936dad1");
  EXPECT_EQ(records::cache_key_text(none, {std::int32_t{-5}, false}), std::string("[") + kEmptyKeyText + ",-5,false]");
}

TEST(AnalyticsCacheKey, SameFilterWrittenAnyWayGivesOneKeyAndListsStayAsSent) {
  // Key order, unknown keys, explicit nulls and the array form do not change the key.
  const char* same[] = {
      R"({"date_from":"2024-01-01","case_types":["Civil"],"counties":[]})",
      R"({"counties":[],"extra":{"x":1},"case_types":["Civil"],"courts":null,"date_from":"2024-01-01"})",
      R"(["2024-01-01",null,[],["Civil"],null])",
      R"({"date_from":"1999-01-01","date_from":"2024-01-01","case_types":["Civil"],"counties":[]})",
  };
  // In the array form the first place is date_from, the third counties and the fourth case_types.
  // In the last text date_from comes twice and the second value wins, so 1999-01-01 leaves no
  // trace in the key.
  for (const char* json : same) {
    auto f = filter_from(json);
    ASSERT_TRUE(f) << json << ": " << f.error();
    EXPECT_EQ(records::cache_key_text(*f),
              R"({"case_types":["Civil"],"counties":[],"courts":null,"date_from":"2024-01-01","date_to":null})")
        << json;
    EXPECT_EQ(analytics::analytics_cache_key("p", *f),
              "p:b4ee72530dcfad2432681e442a695888cbc671ffebc389d52fa8a49371bd6f23");
  }
  // An empty list is not an absent one; order and repeats are kept.
  EXPECT_NE(records::cache_key_text(*filter_from(R"({"counties":[]})")), records::cache_key_text(*filter_from("{}")));
  // Sorting the list or dropping its repeat would change the text and so give another key.
  EXPECT_EQ(records::cache_key_text(*filter_from(R"({"courts":["B","A","B"]})")),
            R"({"case_types":null,"counties":null,"courts":["B","A","B"],"date_from":null,"date_to":null})");
}

TEST(AnalyticsCacheKey, EscapesOnlyQuoteBackslashAndControlCharacters) {
  AnalyticsFilterRequest f;
  // A C++ hex escape takes in all the hex digits after it, so each one here is followed by some
  // other character.
  f.counties = std::vector<std::string>{"Q\"\\\n\x01/\x7f\xc3\xa9\b\f\r\t"};
  EXPECT_EQ(records::cache_key_text(f),
            "{\"case_types\":null,\"counties\":[\"Q\\\"\\\\\\n\\u0001/\x7f\xc3\xa9\\b\\f\\r\\t\"],\"courts\":null,"
            "\"date_from\":null,\"date_to\":null}");
  f.counties = std::vector<std::string>{"Q\"\\\n\x01/\x7f\xc3\xa9"};
  EXPECT_EQ(analytics::analytics_cache_key("k", f),
            "k:19253235d4c556eda1e8b74ae1d2034fbcae22a6be8b728c9339e7ae5a940ccb");
}

// The array form needs exactly five places, and too few and too many give different messages.
// Values are not converted: a number is no date, a single string is no list, and null inside a
// list is refused although null for the whole list is allowed.
TEST(AnalyticsFilterArg, RefusesWhatIsNotAFilter) {
  struct Case {
    const char* json;
    const char* error_part;
  } cases[] = {
      {"null", "invalid type: null, expected struct AnalyticsFilterRequest"},
      {"[]", "invalid length 0, expected struct AnalyticsFilterRequest with 5 elements"},
      {"[null,null,null,null]", "invalid length 4, expected struct AnalyticsFilterRequest with 5 elements"},
      {"[null,null,null,null,null,null]", "invalid length 6, expected fewer elements in array"},
      {R"("2024")", "expected struct AnalyticsFilterRequest"},
      {R"({"counties":[1]})", "invalid type"},
      {R"({"counties":["A",null]})", "invalid type"},
      {R"({"date_from":20240101})", "invalid type"},
      {R"({"case_types":"Civil"})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto f = filter_from(c.json);
    // error() may be read only when there is no value, so an accepted text has to stop the test
    // here.
    ASSERT_FALSE(f) << c.json;
    EXPECT_NE(f.error().find(c.error_part), std::string::npos) << c.json << ": " << f.error();
  }
}

TEST(AnalyticsRecords, WrittenCompactInFieldOrder) {
  records::AnalyticsBundle b;
  // Three counts, then three averages. The last is given as the integer 0 but kept as a
  // floating-point number, so it is written as 0.0.
  b.summary = {1, 2, 3, 1.0, 0.1, 0};
  b.by_type = {{"Civil", 4}};
  b.over_time = {{"2025-W01", 3, std::nullopt}, {"2025-W01", 2, "Civil"}};
  b.generated_at = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(codec::dump(records::encode(b)),
            R"({"summary":{"cases_filed_this_week":1,"cases_filed_this_month":2,"cases_filed_this_year":3,)"
            R"("avg_daily_criminal":1.0,"avg_daily_traffic":0.1,"avg_daily_civil":0.0},"by_type":[{"label":"Civil","value":4}],)"
            R"("by_county":[],"by_court":[],"over_time":[{"date":"2025-W01","value":3,"case_type":null},)"
            R"({"date":"2025-W01","value":2,"case_type":"Civil"}],"top_charges":[],"top_plaintiffs":[],"case_status":[],)"
            R"("generated_at":"2026-01-01T00:00:00+00:00"})");
  // Written and read back, the bundle is the same.
  auto back = records::read_cached<records::AnalyticsBundle>(codec::dump(records::encode(b)));
  ASSERT_TRUE(back) << back.error();
  // Comparing whole bundles also shows that 0.1 comes back as the very same double.
  EXPECT_EQ(*back, b);
}

TEST(AnalyticsRecords, CachedTextsReadStrictly) {
  using records::ChartDataPoint;
  using records::read_cached;
  using Points = std::vector<ChartDataPoint>;
  // Strict does not mean one spelling: outer whitespace, members in another order and the array
  // form are accepted, even mixed in one list.
  EXPECT_EQ(read_cached<Points>(" [{\"value\":3,\"label\":\"A\"},[\"B\",4]]\n").value(), (Points{{"A", 3}, {"B", 4}}));
  // A count written 3.0 is refused although it is whole, and a repeated member is an error here,
  // while in the filter argument the last one wins.
  struct Bad {
    const char* text;
    const char* error_part;
  } bad[] = {
      {"", "EOF"},
      {R"([{"label":"A","value":3.0}])", "invalid type"},
      {R"([{"label":"A"}])", "missing field `value`"},
      {R"([{"label":"A","value":1,"value":2}])", "duplicate field `value`"},
      {R"([["A"]])", "invalid length 1, expected struct ChartDataPoint with 2 elements"},
      {R"([["A",1,2]])", "invalid length 3, expected fewer elements in array"},
      {R"([] x)", "trailing characters"},
      {R"({"label":"A","value":1})", "invalid type"},
  };
  for (const auto& b : bad) {
    auto r = read_cached<Points>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().find(b.error_part), std::string::npos) << b.text << ": " << r.error();
  }
  // The averages take any number, the counts only integers; case_type may be missing.
  auto s = read_cached<records::SummaryStats>(
      R"({"cases_filed_this_week":1,"cases_filed_this_month":2,"cases_filed_this_year":3,"avg_daily_criminal":1,"avg_daily_traffic":0.5,"avg_daily_civil":2})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->avg_daily_civil, 2.0);
  EXPECT_FALSE(read_cached<records::SummaryStats>(R"({"cases_filed_this_week":1,"cases_filed_this_month":2})"));
  auto p = read_cached<std::vector<records::TimeSeriesPointV2>>(R"([{"date":"2024-03","value":2}])");
  ASSERT_TRUE(p) << p.error();
  // The missing case_type comes back as null, so a text read and written again need not have the
  // same bytes.
  EXPECT_EQ(codec::dump(records::encode_list(*p)), R"([{"date":"2024-03","value":2,"case_type":null}])");
  // Only generated_at is left out and the rest is complete, so the error can come from nothing
  // else.
  auto bundle = read_cached<records::AnalyticsBundle>(
      R"({"summary":{"cases_filed_this_week":1,"cases_filed_this_month":2,"cases_filed_this_year":3,"avg_daily_criminal":1,"avg_daily_traffic":0.5,"avg_daily_civil":2},"by_type":[],"by_county":[],"by_court":[],"over_time":[],"top_charges":[],"top_plaintiffs":[],"case_status":[]})");
  ASSERT_FALSE(bundle);
  EXPECT_NE(bundle.error().find("missing field `generated_at`"), std::string::npos) << bundle.error();
}

}  // namespace
