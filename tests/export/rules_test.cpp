// Rule evaluation on field maps: every operator, every action and output format, templates,
// fallbacks, the rule columns of an export and the rule test.
#include <gtest/gtest.h>

#include <chrono>

#include "core/unicode.h"
#include "export/data.h"
#include "export/rules.h"

namespace {

using namespace records;
using exports::LeadFieldMap;

// The values probe how texts are read as numbers: "$1,250.50" has a currency sign and a comma,
// "ten" ends in a blank, and "nan" parses as a number that equals nothing. The keys "missing" and
// "cents" used below are left out on purpose, so they stand for absent fields.
const LeadFieldMap kLead = {
    {"county", "Dauphin"},     {"case_type", "Civil Action"}, {"claim_amount", "$1,250.50"},
    {"blank", "   "},          {"ten", "10 "},                {"number", "5"},
    {"accent", "É"},           {"nan", "nan"},                {"plaintiff_name", "LVNV Funding LLC"},
    {"amount", "$5,000.00"},   {"big", "5000"},               {"empty", ""},
};

// Case sensitivity is off unless asked for, so a row without a fourth argument tests the folding
// comparison.
RuleClause clause(std::string field, RuleOperator op, std::optional<std::string> value, bool cs = false) {
  return RuleClause{std::move(field), op, std::move(value), cs};
}

TEST(RuleClauses, EachOperator) {
  using O = RuleOperator;
  struct Case {
    RuleClause c;
    bool expected;
  };
  // Without case sensitivity, Equals compares numbers when both sides are numeric, so "5" equals
  // "5.0"; with it the texts must agree. Equals does not strip commas ("5000" differs from
  // "5,000"), while the ordering operators read "$1,250.50" as 1250.5. Equals folds ASCII letters
  // alone, so "É" and "é" differ there but match as a regex. "nan" >= "1" is false because it is
  // compared as a number; as text it would be true. List values are split at commas and trimmed,
  // and blank pieces are dropped, so " , ," matches nothing.
  const Case cases[] = {
      {clause("number", O::Equals, "5.0"), true},
      {clause("number", O::Equals, "5.0", true), false},
      {clause("county", O::Equals, "dauphin"), true},
      {clause("county", O::Equals, "dauphin", true), false},
      {clause("big", O::Equals, "5,000"), false},
      {clause("accent", O::Equals, "é"), false},
      {clause("nan", O::Equals, "nan"), false},
      {clause("missing", O::NotEquals, std::nullopt), false},
      {clause("county", O::NotEquals, "York"), true},
      {clause("County Name", O::Equals, ""), true},  // missing field reads as the empty text
      {clause("case_type", O::Contains, "civil"), true},
      {clause("case_type", O::Contains, "civil", true), false},
      {clause("case_type", O::Contains, std::nullopt), true},
      {clause("case_type", O::NotContains, "Crim"), true},
      {clause("county", O::StartsWith, "DAU"), true},
      {clause("county", O::StartsWith, "DAU", true), false},
      {clause("county", O::EndsWith, "PHIN"), true},
      {clause("county", O::EndsWith, "hin", true), true},
      {clause("claim_amount", O::GreaterThan, "1000"), true},
      {clause("claim_amount", O::LessThan, "$1,000"), false},
      {clause("missing", O::GreaterThan, "100"), false},
      {clause("missing", O::LessThan, "100"), true},
      {clause("ten", O::GreaterThan, "9"), false},  // "10 " is no number; text "10 " < "9"
      {clause("nan", O::GreaterThanOrEqual, "1"), false},
      {clause("number", O::GreaterThanOrEqual, "5"), true},
      {clause("number", O::LessThanOrEqual, "4.99"), false},
      {clause("blank", O::IsEmpty, std::nullopt), true},
      {clause("missing", O::IsEmpty, std::nullopt), true},
      {clause("county", O::IsNotEmpty, std::nullopt), true},
      {clause("county", O::RegexMatch, "^dau"), true},
      {clause("county", O::RegexMatch, "^dau", true), false},
      {clause("county", O::RegexMatch, "(unbalanced"), false},
      {clause("county", O::RegexMatch, "(?=look)"), false},  // refused by the engine
      {clause("county", O::RegexMatch, "ph"), true},          // unanchored
      {clause("accent", O::RegexMatch, "é"), true},           // Unicode-aware folding
      {clause("county", O::IsOneOf, "York, dauphin"), true},
      {clause("county", O::IsOneOf, "York, dauphin", true), false},
      {clause("county", O::IsOneOf, ""), false},
      {clause("county", O::IsOneOf, " , ,"), false},
      {clause("plaintiff_name", O::IsOneOf, "Midland, LVNV"), true},  // the field contains a piece
      {clause("county", O::IsNotOneOf, "York, Adams"), true},
      {clause("county", O::IsNotOneOf, "Dauphin"), false},
  };
  // The message spells out the whole clause, since many rows share a field and differ just in
  // operator or case flag.
  for (const auto& c : cases)
    EXPECT_EQ(exports::evaluate_rule_clause(c.c, kLead), c.expected)
        << c.c.field << " " << as_str(c.c.op) << " " << c.c.value.value_or("<none>") << " cs=" << c.c.case_sensitive;
}

TEST(RuleClauses, PathologicalPatternRunsInLinearTime) {
  const std::string value(10'000, 'a');
  // The trailing "!" makes the first pattern fail after it has consumed the whole run. A
  // backtracking engine would then try every way of dividing 10,000 letters between the two plus
  // signs, which grows exponentially.
  const LeadFieldMap map = {{"f", value + "!"}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(exports::evaluate_rule_clause(clause("f", RuleOperator::RegexMatch, "^(a+)+$"), map));
  // The same nested repetition must still match when the pattern allows for the "!", so the quick
  // answer above is not a refusal of nested repeats as such.
  EXPECT_TRUE(exports::evaluate_rule_clause(clause("f", RuleOperator::RegexMatch, "(a+)+!$"), map));
  // A pattern past the size limit is refused, not run.
  EXPECT_FALSE(exports::evaluate_rule_clause(clause("f", RuleOperator::RegexMatch, std::string(5000, 'a')), map));
  // The limit covers all three evaluations together. It is wide enough for a slow machine, yet
  // exponential matching would overrun it by far.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Clamps, rounding and the cents flag keep their defaults, so a plain call tests the operation and
// the output format alone.
CalculationAction calc(std::string source, CalculationOperation op, double operand, OutputFormat format) {
  CalculationAction a;
  a.source_field = std::move(source);
  a.operation = op;
  a.operand = operand;
  a.output_format = format;
  return a;
}

// The source is read as a number, with missing or non-numeric text as 0, and the cents flag
// divides it by 100: 5000 becomes 50. Dividing by zero or NaN leaves the value unchanged, and Set
// ignores the source. Rounding to a multiple needs a non-zero step and a direction. For 1010 and
// step 25 the quotient is 40.4, so Up gives 41 * 25 = 1025 and Down 40 * 25 = 1000; 1012.5 gives
// 40.5, which Nearest takes to 1025.
TEST(RuleActions, CalculationsAndOutputFormats) {
  using Op = CalculationOperation;
  using F = OutputFormat;
  struct Case {
    CalculationAction a;
    // Integer and Pennies round halves away from zero, so 2.5 gives 3 and -2.5 gives -3. Decimal
    // and Currency print the exact binary value with ties to even: 0.125 becomes 0.12, 0.375
    // becomes 0.38, and 2.5 with no decimals becomes 2. Integer turns NaN into 0 and stops at the
    // largest 64-bit integer for 1e300. Currency adds no thousands separators.
    std::string expected;
  };
  // The action is taken by value, changed and returned, so each row can adjust its own copy inside
  // the table.
  auto with = [](CalculationAction a, auto&& change) {
    change(a);
    return a;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The lower clamp is applied before the upper one, so with crossed bounds of 500 and 100 the
  // value 1 rises to 500 and ends at 100. A NaN value takes the lower bound, while a NaN bound is
  // ignored.
  const Case cases[] = {
      {calc("missing", Op::Multiply, 5, F::Currency), "$0.00"},
      {calc("amount", Op::Multiply, 0.2, F::Currency), "$1000.00"},
      {calc("big", Op::Divide, 0, F::Raw), "5000"},
      {calc("big", Op::Divide, nan, F::Raw), "5000"},
      {calc("big", Op::Divide, 8, F::Raw), "625"},
      {calc("big", Op::Add, 0.5, F::Raw), "5000.5"},
      {calc("big", Op::Subtract, 6000, F::Raw), "-1000"},
      {calc("big", Op::Percentage, 20, F::Raw), "1000"},
      {calc("big", Op::Set, 7, F::Raw), "7"},
      {with(calc("big", Op::Set, 1010, F::Raw), [](auto& a) { a.round_to_nearest = 25, a.round_direction = RoundDirection::Up; }), "1025"},
      {with(calc("big", Op::Set, 1010, F::Raw), [](auto& a) { a.round_to_nearest = 25; }), "1010"},
      {with(calc("big", Op::Set, 1010, F::Raw), [](auto& a) { a.round_to_nearest = 25, a.round_direction = RoundDirection::Down; }), "1000"},
      {with(calc("big", Op::Set, 1012.5, F::Raw), [](auto& a) { a.round_to_nearest = 25, a.round_direction = RoundDirection::Nearest; }), "1025"},
      {with(calc("big", Op::Set, 1010, F::Raw), [](auto& a) { a.round_to_nearest = 0, a.round_direction = RoundDirection::Up; }), "1010"},
      {with(calc("big", Op::Set, 250.1, F::Raw), [](auto& a) { a.min_clamp = 400, a.max_clamp = 1800; }), "400"},
      {with(calc("big", Op::Set, 5000, F::Raw), [](auto& a) { a.min_clamp = 400, a.max_clamp = 1800; }), "1800"},
      {with(calc("big", Op::Set, 1, F::Raw), [](auto& a) { a.min_clamp = 500, a.max_clamp = 100; }), "100"},
      {with(calc("big", Op::Set, nan, F::Raw), [](auto& a) { a.min_clamp = 3; }), "3"},
      {with(calc("big", Op::Set, 2, F::Raw), [&](auto& a) { a.min_clamp = nan; }), "2"},
      {with(calc("cents", Op::Multiply, 1, F::Raw), [](auto& a) { a.input_is_cents = true; }), "0"},
      {with(calc("big", Op::Multiply, 1, F::Currency), [](auto& a) { a.input_is_cents = true; }), "$50.00"},
      {calc("big", Op::Set, 2.5, F::Integer), "3"},
      {calc("big", Op::Set, -2.5, F::Integer), "-3"},
      {calc("big", Op::Set, nan, F::Integer), "0"},
      {calc("big", Op::Set, 1e300, F::Integer), "9223372036854775807"},
      {with(calc("big", Op::Set, 2.5, F::Decimal), [](auto& a) { a.round_decimals = 0; }), "2"},
      {calc("big", Op::Set, 2.5, F::Decimal), "2.50"},
      {calc("big", Op::Set, 0.125, F::Currency), "$0.12"},
      {calc("big", Op::Set, 0.375, F::Currency), "$0.38"},
      {calc("big", Op::Set, -0.001, F::Currency), "$-0.00"},
      {calc("big", Op::Set, nan, F::Currency), "$NaN"},
      {calc("big", Op::Set, 12.345, F::Pennies), "1235"},  // 12.345 * 100 is exactly 1234.5 in binary64
      {calc("big", Op::Set, 1.005, F::Pennies), "100"},    // 1.005 * 100 is just below 100.5
      {calc("big", Op::Set, 1000, F::Raw), "1000"},
      {calc("big", Op::Set, 0.1 + 0.2, F::Raw), "0.30000000000000004"},
      {calc("county", Op::Add, 1, F::Raw), "1"},  // text that is no number reads as 0
  };
  for (const auto& c : cases) EXPECT_EQ(exports::evaluate_rule_action(c.a, kLead), c.expected) << c.expected;
}

TEST(RuleActions, ValueCopyAndTemplates) {
  EXPECT_EQ(exports::evaluate_rule_action(SetValueAction{"LVNV"}, kLead), "LVNV");
  // The field name is brought to key form first: trimmed, lower-cased and with the hyphen as an
  // underscore, " Case-Type " finds "case_type".
  EXPECT_EQ(exports::evaluate_rule_action(CopyFieldAction{" Case-Type "}, kLead), "Civil Action");
  // Copying an unknown field gives an empty text, whereas an unknown placeholder in a template
  // stays as written.
  EXPECT_EQ(exports::evaluate_rule_action(CopyFieldAction{"nothing"}, kLead), "");
  EXPECT_EQ(exports::evaluate_rule_action(TemplateAction{"{county} - {case_type}"}, kLead), "Dauphin - Civil Action");
  // A placeholder matches a key exactly or with its first letter upper-cased. "{County}" therefore
  // finds "county", but "{COUNTY}" does not and keeps its braces.
  EXPECT_EQ(exports::evaluate_rule_action(TemplateAction{"{County}/{COUNTY}/{Case_type}/{unknown}"}, kLead),
            "Dauphin/{COUNTY}/Civil Action/{unknown}");
  EXPECT_EQ(exports::evaluate_rule_action(TemplateAction{"plain"}, kLead), "plain");
}

// 26 sample values that each name all 26 keys: inserted as they are, nothing doubles.
std::vector<std::pair<std::string, std::string>> values_naming_each_other() {
  std::string all;
  // Starting at 100 gives all the names the same length. Each placeholder is then 6 bytes and each
  // value 26 * 6 = 156, which the size check of the first cap case relies on.
  for (int i = 0; i < 26; ++i) all += "{k" + std::to_string(100 + i) + "}";
  std::vector<std::pair<std::string, std::string>> sample;
  for (int i = 0; i < 26; ++i) sample.emplace_back("k" + std::to_string(100 + i), all);
  return sample;
}

TEST(RuleActions, TemplateExpansionIsCutAtItsCap) {
  const std::size_t cap = exports::kMaxExpandedBytes;
  // The leading blank belongs to the note, because it is appended directly to the sentence about
  // the match.
  const std::string cut_note = " The template output was cut at 65536 bytes.";
  const std::string matched = "Conditions matched successfully. Output calculated for column 'Letter'.";
  std::string e_acute_run;
  // Two bytes per character make 80,000 bytes, which is past the cap.
  for (int i = 0; i < 40'000; ++i) e_acute_run += "\u00e9";
  // A result of exactly the cap is not cut; one byte more is. In the two-byte case "x" leaves
  // 65,535 bytes, room for 32,767 whole characters, so the output ends one byte short of the cap.
  // With repeated placeholders the first value and the dots take 50,000 bytes, so the cut falls
  // inside the second value.
  const struct {
    const char* what;
    std::string tmpl;
    std::vector<std::pair<std::string, std::string>> sample;
    std::size_t size;  // of the output
    bool cut;
  } cases[] = {
      {"values naming each other", "{k100}{k101}", values_naming_each_other(), 2 * 26 * 6, false},
      {"exactly at the cap", "{v}", {{"v", std::string(cap, 'a')}}, cap, false},
      {"one byte past the cap", "{v}", {{"v", std::string(cap + 1, 'a')}}, cap, true},
      {"a template longer than the cap", std::string(cap + 10, 'x'), {}, cap, true},
      {"the cap inside a two-byte character", "x{v}", {{"v", e_acute_run}}, cap - 1, true},
      {"repeated placeholders", std::string("{v}") + std::string(30'000, '.') + "{v}{v}", {{"v", std::string(20'000, 'a')}},
       cap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RuleTestRequest req;
    req.rule.target_column = "Letter";
    // Always matches without any clauses, so the output comes from the template and not from a
    // fallback.
    req.rule.conditions = {RuleLogic::Always, {}};
    req.rule.action = TemplateAction{c.tmpl};
    req.sample_lead = c.sample;
    const auto r = exports::run_rule_test(req);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.output_value.size(), c.size);
    EXPECT_EQ(r.explanation, c.cut ? matched + cut_note : matched);
    // 0xC3 is the first of the two UTF-8 bytes of "é"; an output ending in it would hold half a
    // character.
    EXPECT_NE(static_cast<unsigned char>(r.output_value.back()), 0xC3) << "ends inside a character";

    // An export's rule column gets the same cut value.
    exports::LeadFieldMap map(c.sample.begin(), c.sample.end());
    // This call returns the text alone, without any note of the cut, so the size is what can be
    // compared.
    EXPECT_EQ(exports::evaluate_rule_action(TemplateAction{c.tmpl}, map).size(), c.size);
  }
}

// Values that name keys, keys equal to another's upper-cased form, unknown names and brace
// runs: each placeholder of the template is replaced once, by its value as it is.
TEST(RuleActions, TemplateInsertsValuesAsTheyAre) {
  // The map holds both "County" and "county", an empty key and a key starting with a non-ASCII
  // letter. Several values contain placeholders, some in upper-cased form, so a second pass over
  // inserted text would change the results.
  const LeadFieldMap chained = {{"a", "<{b}|{A}>"}, {"b", "[{c}{a}{B}]"}, {"c", "c!"},    {"County", "C1"},
                                {"county", "c2"},   {"x1", "<{y1}>"},    {"y1", "<{x1}>"}, {"", "<empty>"},
                                {"é", "<e>"},       {"9", "<nine>"}};
  // An exact key wins over an upper-cased form, so "{County}" gives C1 and not c2. In a run of
  // braces the last one opens the name and those before it stay as text: "{{b}}" keeps one brace
  // on each side of the value. A name without its closing brace is copied unchanged, and "{}"
  // looks up the empty key.
  const struct {
    std::string tmpl, expected;
  } cases[] = {
      {"{a}{b}{c}{A}{B}{C}", "<{b}|{A}>[{c}{a}{B}]c!<{b}|{A}>[{c}{a}{B}]c!"},
      {"{County}/{county}/{COUNTY}", "C1/c2/{COUNTY}"},
      {"{{{x1}..{y1}{X1}", "{{<{y1}>..<{x1}><{y1}>"},
      {"{}{É}{é}{9}", "<empty><e><e><nine>"},
      {"{unknown} {a", "{unknown} {a"},
      {"}{a}}{{b}}{", "}<{b}|{A}>}{[{c}{a}{B}]}{"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(exports::evaluate_rule_action(TemplateAction{c.tmpl}, chained), c.expected);
  }

  // Many keys and a template of brace runs (the larger one took seconds when each key searched
  // the whole text).
  for (const int keys : {1'000, 20'000}) {
    SCOPED_TRACE(keys);
    LeadFieldMap map;
    for (int i = 0; i < keys; ++i) map["k" + std::to_string(i)] = "v" + std::to_string(i);
    // The run is 3,250 braces for 1,000 keys and 65,000 for 20,000 keys. The larger output comes
    // to 65,025 bytes, still under the cap of 65,536, so nothing is cut.
    const auto braces = static_cast<std::size_t>(keys) * 13 / 4;
    const std::string last = std::to_string(keys - 1);
    // After the run come an exact key, an upper-cased form, an unknown name, another exact key and
    // a known name that is left unclosed.
    const std::string tmpl = std::string(braces, '{') + "k7}{K" + last + "}{nokey}{k123}{" + "k" + last;
    // One brace fewer than in the template, because the last of the run opens "{k7}".
    const std::string expected = std::string(braces - 1, '{') + "v7v" + last + "{nokey}v123{k" + last;
    EXPECT_EQ(exports::evaluate_rule_action(TemplateAction{tmpl}, map), expected);

    RuleTestRequest req;
    req.rule.target_column = "Letter";
    req.rule.conditions = {RuleLogic::Always, {}};
    req.rule.action = TemplateAction{tmpl};
    // The same pairs go through the rule test, which must give the text that the direct call gave.
    req.sample_lead.assign(map.begin(), map.end());
    const auto r = exports::run_rule_test(req);
    EXPECT_EQ(r.output_value, expected);
    EXPECT_EQ(r.explanation, "Conditions matched successfully. Output calculated for column 'Letter'.");
  }
}

// A value naming another key gives the same text whatever else the map holds, in an export's
// rule column and in the rule test alike.
TEST(RuleActions, TemplateTextDoesNotDependOnTheOtherKeys) {
  // "{First} {last}" gives "{last} Roe": the inserted "{last}" stays as it is, and expanding it
  // again would give "Roe Roe".
  const struct {
    std::string tmpl, expected;
  } cases[] = {{"{first}", "{last}"}, {"{First} {last}", "{last} Roe"}, {"{last}, {first}", "Roe, {last}"}};
  // If keys were replaced one after another, the result could depend on the order in which the map
  // yields them. Growing the map from 2 to 42 entries varies that order while the expected text
  // stays fixed.
  for (int others = 0; others <= 40; ++others) {
    std::vector<std::pair<std::string, std::string>> sample = {{"first", "{last}"}, {"last", "Roe"}};
    for (int i = 0; i < others; ++i) sample.emplace_back("field_" + std::to_string(i), "v" + std::to_string(i));
    const LeadFieldMap map(sample.begin(), sample.end());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tmpl + " with " + std::to_string(others) + " other keys");
      EXPECT_EQ(exports::evaluate_rule_action(TemplateAction{c.tmpl}, map), c.expected);
      RuleTestRequest req;
      req.rule.target_column = "Letter";
      req.rule.conditions = {RuleLogic::Always, {}};
      req.rule.action = TemplateAction{c.tmpl};
      req.sample_lead = sample;
      EXPECT_EQ(exports::run_rule_test(req).output_value, c.expected);
    }
  }
}

// A rule built here has no id or sort order of its own, so the tests below rely on its position in
// the list for precedence.
ExportRule rule(std::string column, RuleConditionGroup conditions, RuleAction action,
                RuleFallback fallback = NoneFallback{}, bool enabled = true) {
  ExportRule r;
  r.target_column = std::move(column);
  r.conditions = std::move(conditions);
  r.action = std::move(action);
  r.fallback = std::move(fallback);
  r.enabled = enabled;
  return r;
}

// The comparison ignores case, and the And group holds this single clause, so the rule matches
// exactly when the county does.
RuleConditionGroup county_is(std::string county) {
  return {RuleLogic::And, {clause("county", RuleOperator::Equals, std::move(county))}};
}

TEST(RuleColumns, FirstMatchingCandidateThenFirstFallback) {
  const LeadFieldMap dauphin = {{"county", "Dauphin"}, {"plaintiff_name", "P"}};
  const LeadFieldMap york = {{"county", "York"}, {"plaintiff_name", "Q"}};
  // For York neither enabled "Offer" rule matches and the disabled one is passed over, so the
  // earliest candidate's fallback "first" is used, not "second". "offer" is a column of its own
  // because case counts, and its Or group without clauses matches both leads. For Dauphin the
  // "Court" rule fails, and its fallback finds "Plaintiff Name" under the key "plaintiff_name",
  // giving "P".
  const std::vector<ExportRule> rules = {
      rule("Offer", county_is("Dauphin"), SetValueAction{"A"}, DefaultValueFallback{"first"}),
      rule("Hidden", {RuleLogic::Always, {}}, SetValueAction{"X"}, NoneFallback{}, false),
      rule("Offer", county_is("Adams"), SetValueAction{"B"}, DefaultValueFallback{"second"}),
      rule("offer", {RuleLogic::Or, {}}, SetValueAction{"C"}),
      rule("Court", county_is("York"), SetValueAction{"rule court"}, OriginalFieldFallback{"Plaintiff Name"}),
      rule("Offer", county_is("York"), SetValueAction{"D"}, NoneFallback{}, false),
  };
  const auto columns = exports::collect_rule_columns(rules);
  // Columns come in order of first appearance and once each. "Hidden" is absent because its one
  // rule is disabled.
  EXPECT_EQ(columns, (std::vector<std::string>{"Offer", "offer", "Court"}));
  EXPECT_EQ(exports::apply_rules_to_map(rules, columns, dauphin), (std::vector<std::string>{"A", "C", "P"}));
  EXPECT_EQ(exports::apply_rules_to_map(rules, columns, york), (std::vector<std::string>{"first", "C", "rule court"}));
  // A requested column without an enabled rule still yields an empty text, so the values stay
  // lined up with the columns.
  EXPECT_EQ(exports::apply_rules_to_map(rules, {"Hidden", "Nobody"}, york), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(exports::collect_rule_columns({}).empty());
}

TEST(RuleTest, SampleKeysInBothFormsAndDisabledRulesTested) {
  RuleTestRequest req;
  req.rule.target_column = "Fee";
  // The rule test does not look at this flag, so a rule can be tried out while it is disabled.
  req.rule.enabled = false;
  req.rule.conditions = {RuleLogic::And, {clause("claim_amount", RuleOperator::GreaterThan, "1000")}};
  req.rule.action = TemplateAction{"{Claim Amount}|{claim_amount}"};
  req.rule.fallback = DefaultValueFallback{"0"};
  // The sample has just the spaced name, yet the clause and the second placeholder use
  // "claim_amount": the value is reachable under the name as given and under its key form.
  req.sample_lead = {{"Claim Amount", "5000.00"}};
  auto r = exports::run_rule_test(req);
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.output_value, "5000.00|5000.00");
  EXPECT_EQ(r.explanation, "Conditions matched successfully. Output calculated for column 'Fee'.");

  // The new sample replaces the old one entirely. 10 is not above 1000, so the fallback "0" is
  // returned and the template plays no part.
  req.sample_lead = {{"claim_amount", "10"}};
  r = exports::run_rule_test(req);
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.output_value, "0");
  EXPECT_EQ(r.explanation, "Conditions did not match. Fallback value applied for column 'Fee'.");
}

}  // namespace
