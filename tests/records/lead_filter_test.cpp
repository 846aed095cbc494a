// Reading and writing LeadFilter: strict types, unknown keys skipped, the array form, and a
// written filter reading back equal.
#include <gtest/gtest.h>

#include "codec/json.h"
#include "records/lead_filter.h"

using records::LeadFilter;

namespace {

// Text passes through two stages, parse_args to a JSON value and then decode to the filter. An
// error from either comes back as the same kind of string, so the tables below need not know which
// stage refused.
kv::Result<LeadFilter, std::string> read(std::string_view json) {
  auto v = codec::parse_args(json);
  if (!v) return std::unexpected(v.error());
  return codec::decode<LeadFilter>(*v);
}

TEST(LeadFilterReading, AcceptedForms) {
  LeadFilter counties_b;
  counties_b.counties = {"B"};
  LeadFilter amount;
  amount.claim_amount_min = 500;
  amount.claim_amount_max = 1500.5;
  LeadFilter ids;
  // 9223372036854775807 is the largest signed 64-bit value; passing it through a double would
  // round it. The refused forms hold the number one higher.
  ids.include_lead_ids = {-3, 9223372036854775807};
  ids.has_felony = false;
  // The array form sets fields by position, in the order of the written keys. Its case has 17
  // elements, so the last lands in search_text, the 17th key, and the five lists after it stay
  // empty.
  LeadFilter array_form;
  array_form.counties = {"A"};
  array_form.search_text = "s";
  struct {
    std::string json;
    LeadFilter expected;
  } cases[] = {
      {"{}", {}},
      {R"({"caseTypes":["Civil"],"extra":{"x":1}})", {}},  // no aliases: unknown keys are skipped
      {R"({"filing_date_from":null,"has_felony":null,"claim_amount_min":null})", {}},
      {R"({"counties":["A"],"counties":["B"]})", counties_b},  // the last occurrence counts
      {R"({"claim_amount_min":500,"claim_amount_max":1500.5})", amount},
      {R"({"include_lead_ids":[-3,9223372036854775807],"has_felony":false})", ids},
      {R"([["A"],[],[],null,null,null,null,null,null,[],[],null,null,[],null,null,"s"])", array_form},
  };
  for (const auto& c : cases) {
    auto f = read(c.json);
    ASSERT_TRUE(f) << c.json << ": " << f.error();
    EXPECT_EQ(*f, c.expected) << c.json;
  }
}

// Null is refused for a list, though optional fields read it as absent. 5.0 is no i64 even though
// its value is whole, and the array of 23 elements has one more than the 22 keys.
TEST(LeadFilterReading, RejectedForms) {
  struct {
    std::string json, error;
  } cases[] = {
      {"null", "invalid type: null, expected struct LeadFilter"},
      {R"("x")", "invalid type: string \"x\", expected struct LeadFilter"},
      {"5", "invalid type: integer `5`, expected struct LeadFilter"},
      {"true", "invalid type: boolean `true`, expected struct LeadFilter"},
      {R"({"counties":null})", "invalid type: null, expected a sequence"},
      {R"({"counties":"A"})", "invalid type: string \"A\", expected a sequence"},
      {R"({"counties":["A",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"include_lead_ids":[5.0]})", "expected i64"},
      {R"({"exclude_lead_ids":[9223372036854775808]})", "expected i64"},
      {R"({"include_lead_ids":["5"]})", "expected i64"},
      {R"({"has_felony":"true"})", "expected a boolean"},
      {R"({"has_enriched_address":1})", "expected a boolean"},
      {R"({"defendant_name":5})", "expected a string"},
      {R"({"claim_amount_min":"500"})", "expected f64"},
      {R"([["A"],[],[]])", "invalid length 3, expected struct LeadFilter with 22 elements"},
      {"[[],[],[],null,null,null,null,null,null,[],[],null,null,[],null,null,null,[],[],[],[],[],[]]",
       "invalid length 23, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto f = read(c.json);
    ASSERT_FALSE(f) << c.json;
    // Looking for a part of the message lets the decoder put other words around it.
    EXPECT_NE(f.error().find(c.error), std::string::npos) << c.json << ": " << f.error();
  }
}

TEST(LeadFilterWriting, AllKeysInOrderAndReadsBackEqual) {
  // Comparing the whole text catches a key that moves, disappears or is added.
  EXPECT_EQ(codec::dump(records::encode(LeadFilter{})),
            R"({"counties":[],"case_types":[],"case_statuses":[],"filing_date_from":null,"filing_date_to":null,)"
            R"("next_hearing_from":null,"next_hearing_to":null,"defendant_name":null,"plaintiff_name":null,)"
            R"("plaintiff_names":[],"statutes":[],"has_enriched_address":null,"has_felony":null,"charge_grades":[],)"
            R"("claim_amount_min":null,"claim_amount_max":null,"search_text":null,"include_lead_ids":[],)"
            R"("exclude_lead_ids":[],"arresting_agencies":[],"townships":[],"courts":[]})");
  // The 22 fields all get a value other than their default, so one that encode or decode drops
  // shows in the last comparison. The empty filing_date_to counts as such a value: it must stay
  // apart from null.
  auto full = read(R"({"counties":["A"],"case_types":["Civil"],"case_statuses":["Active"],"filing_date_from":"2024-01-01",
    "filing_date_to":"","next_hearing_from":"a","next_hearing_to":"b","defendant_name":"Ö?","plaintiff_name":"%",
    "plaintiff_names":["x","y"],"statutes":["18 § 1"],"has_enriched_address":true,"has_felony":false,
    "charge_grades":["F1"],"claim_amount_min":500,"claim_amount_max":0.25,"search_text":"\"q\"",
    "include_lead_ids":[1,2],"exclude_lead_ids":[-1],"arresting_agencies":["P"],"townships":["T"],"courts":["C"]})");
  ASSERT_TRUE(full) << full.error();
  auto text = codec::dump(records::encode(*full));
  // The 500 was read from an integer but is held as a floating-point number, hence the written
  // 500.0.
  EXPECT_NE(text.find(R"("claim_amount_min":500.0)"), std::string::npos) << text;
  auto back = read(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *full);
}

TEST(AnalyticsFilterRequest, ReadsMissingAndNullAsAbsent) {
  // A null list reads as absent here, where LeadFilter refuses it. Null counties and missing
  // case_types are therefore written alike, as null.
  auto v = codec::parse_args(R"({"date_from":"2024-01-01","counties":null,"courts":["C"],"other":1})");
  auto f = codec::decode<records::AnalyticsFilterRequest>(*v);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->date_from, "2024-01-01");
  EXPECT_FALSE(f->counties);
  EXPECT_EQ(f->courts, std::vector<std::string>{"C"});
  EXPECT_EQ(codec::dump(records::encode(*f)),
            R"({"date_from":"2024-01-01","date_to":null,"counties":null,"case_types":null,"courts":["C"]})");
}

}  // namespace
