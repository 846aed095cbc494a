// Rule columns for 10,000 leads with 10 rules (a regex and a template among them), timed in
// CPU time, and the rule test with the pattern "(a+)+$" on a 10,000-character value and with
// 500 placeholders of 26 sample values that name each other (inserted as they are, capped at
// 64 KiB), and with
// 20,000 sample keys on a template of 65,000 braces.
// Run: build/bench/export_rules_bench
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/json.h"
#include "export/data.h"
#include "export/rules.h"
#include "records/export_rules.h"

namespace {

using namespace records;

// The process clock counts CPU time used by all threads of this program, so sleeping and other
// processes on the machine do not add to it. One reading means nothing alone; callers subtract
// two. For example, 1 s and 500,000,000 ns come out as 1500 ms.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The arguments are taken by value and moved into the rule, and fields not set here keep their
// defaults. Leaving out the fallback gives NoneFallback.
ExportRule make_rule(std::string column, RuleConditionGroup conditions, RuleAction action,
                     RuleFallback fallback = NoneFallback{}) {
  ExportRule r;
  r.target_column = std::move(column);
  r.conditions = std::move(conditions);
  r.action = std::move(action);
  r.fallback = std::move(fallback);
  return r;
}

// The clause is built by position, so this line depends on the member order of RuleClause. The
// value is text even for a numeric comparison, as in "$2,500" below.
RuleClause clause(std::string field, RuleOperator op, std::string value) {
  return RuleClause{std::move(field), op, std::move(value), false};
}

}  // namespace

int main() {
  // The sample amounts run from 100 to 9099, so a fifth of them runs from 20 to 1819.8. That
  // passes both limits: amounts under 2000 fall below 400, and those over 9000 rise above 1800.
  CalculationAction fee;
  fee.source_field = "claim_amount";
  fee.operation = CalculationOperation::Multiply;
  fee.operand = 0.2;
  fee.min_clamp = 400;
  fee.max_clamp = 1800;
  fee.output_format = OutputFormat::Currency;
  // This is a copy, so the changes below leave fee as it was, while the factor and both limits
  // carry over.
  CalculationAction rounded = fee;
  rounded.round_to_nearest = 25;
  rounded.round_direction = RoundDirection::Up;
  rounded.output_format = OutputFormat::Decimal;

  // Ten rules name nine different columns, because the first two both target Fee: one under
  // conditions, the other under Always. The set mixes the kinds of action, fallback and operator,
  // so the timing does not rest on one cheap path.
  const std::vector<ExportRule> rules = {
      make_rule("Fee", {RuleLogic::And, {clause("county", RuleOperator::Equals, "Dauphin"),
                                         clause("case_type", RuleOperator::Contains, "civil")}},
                fee),
      make_rule("Fee", {RuleLogic::Always, {}}, rounded),
      make_rule("Plaintiff_Short", {RuleLogic::And, {clause("plaintiff_name", RuleOperator::RegexMatch, "^(lvnv|midland)\\b")}},
                SetValueAction{"Debt buyer"}, OriginalFieldFallback{"plaintiff_name"}),
      make_rule("Label", {RuleLogic::Always, {}}, TemplateAction{"{county} - {case_type} ({court})"}),
      make_rule("Big", {RuleLogic::And, {clause("Claim Amount", RuleOperator::GreaterThan, "$2,500")}},
                SetValueAction{"Yes"}, DefaultValueFallback{"No"}),
      make_rule("Region", {RuleLogic::Or, {clause("county", RuleOperator::IsOneOf, "York, Adams, Lancaster")}},
                SetValueAction{"South"}, DefaultValueFallback{"Other"}),
      make_rule("Has_Phone", {RuleLogic::And, {clause("phone", RuleOperator::IsNotEmpty, "")}}, SetValueAction{"Y"}),
      make_rule("Docket_Copy", {RuleLogic::Always, {}}, CopyFieldAction{"docket_number"}),
      make_rule("Starts", {RuleLogic::And, {clause("docket_number", RuleOperator::StartsWith, "MJ-")}},
                SetValueAction{"MDJ"}),
      make_rule("Not_Criminal", {RuleLogic::And, {clause("case_type", RuleOperator::NotEquals, "Criminal")}},
                SetValueAction{"1"}, DefaultValueFallback{"0"}),
  };
  const char* counties[] = {"Dauphin", "York", "Adams", "Lancaster", "Cumberland"};
  const char* plaintiffs[] = {"LVNV Funding", "Midland Credit", "Capital One", "Commonwealth"};
  std::vector<exports::LeadExportInput> leads(10'000);
  // The cycles of 5 counties, 3 case-type steps and 4 plaintiffs repeat together only after 60
  // leads, so neighbouring leads take different branches of the rules.
  for (std::size_t i = 0; i < leads.size(); ++i) {
    auto& l = leads[i].lead;
    // The number stays at seven digits, from 1000000 to 1009999, so each docket number is distinct
    // and equally long.
    l.docket_number = "MJ-12101-CV-" + std::to_string(1000000 + i) + "-2024";
    l.county = counties[i % 5];
    l.case_type = i % 3 == 0 ? "Criminal" : "Civil Action";
    l.court_office = "MDJ-12-1-01-Court";
    // Amounts climb by 1 and start again at 100 with lead 9000.
    l.claim_amount = 100.0 + static_cast<double>(i % 9000);
    l.plaintiff_last_name = plaintiffs[i % 4];
    l.defendant_first_name = "Ada";
    l.defendant_last_name = "Marsh";
    l.defendant_phone = "555-0100";
    leads[i].enriched = i % 2 == 0;
    leads[i].judge_name = "Ira Vance";
  }

  // The column list depends on the rules alone, so it is collected once, before the clock starts,
  // and shared by all leads.
  const auto columns = exports::collect_rule_columns(rules);
  // Summing the sizes makes use of each result and gives a count to print beside the time.
  std::size_t cells = 0;
  const double start = cpu_ms();
  for (const auto& lead : leads) cells += exports::apply_export_rules(rules, columns, lead).size();
  const double elapsed = cpu_ms() - start;
  std::printf("rule columns: %zu leads x %zu rules -> %zu cells in %.1f ms CPU (goal < 200 ms)\n", leads.size(),
              rules.size(), cells, elapsed);

  RuleTestRequest request;
  request.rule.target_column = "Match";
  request.rule.conditions = {RuleLogic::And, {clause("value", RuleOperator::RegexMatch, "(a+)+$")}};
  request.rule.action = SetValueAction{"matched"};
  request.rule.fallback = DefaultValueFallback{"no"};
  // The closing "!" keeps the run of a's from reaching the end of the value, so the pattern cannot
  // match. A backtracking matcher would then try a number of ways to split the run that grows
  // exponentially with its length.
  request.sample_lead = {{"value", std::string(10'000, 'a') + "!"}};
  // The slowest run is kept rather than a median, so a single slow evaluation shows.
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    const double t0 = cpu_ms();
    auto result = exports::run_rule_test(request);
    worst = std::max(worst, cpu_ms() - t0);
    // Action and fallback both give non-empty text, "matched" or "no", so an empty output means
    // the test produced neither and the bench stops.
    if (result.output_value.empty()) return 1;
  }
  std::printf("test_export_rule with (a+)+$ on 10,000 characters: worst of 20 runs %.2f ms CPU (goal < 10 ms)\n",
              worst);

  // 26 sample values that each name all 26 keys, 500 placeholders: cut at the cap.
  std::string all, placeholders;
  // Each "{k100}" takes 6 bytes, so one value is 26 x 6 = 156 bytes. Inserting 500 of them once
  // would give 78,000 bytes, more than the 65,536 of the cap.
  for (int i = 0; i < 26; ++i) all += "{k" + std::to_string(100 + i) + "}";
  for (int i = 0; i < 500; ++i) placeholders += "{k" + std::to_string(100 + i % 26) + "}";
  // Always makes the template run whatever the sample holds; the fallback from the test above
  // stays in the request but is not meant to be reached.
  request.rule.conditions = {RuleLogic::Always, {}};
  request.rule.action = TemplateAction{placeholders};
  // The long value of the regex test must go, or it would be carried along as a further sample
  // key.
  request.sample_lead.clear();
  for (int i = 0; i < 26; ++i) request.sample_lead.emplace_back("k" + std::to_string(100 + i), all);
  worst = 0;
  std::size_t size = 0;
  for (int i = 0; i < 20; ++i) {
    const double t0 = cpu_ms();
    auto result = exports::run_rule_test(request);
    worst = std::max(worst, cpu_ms() - t0);
    size = result.output_value.size();
  }
  std::printf("test_export_rule with 26 values naming each other: %zu bytes, worst of 20 runs %.2f ms CPU "
              "(goal < 10 ms)\n",
              size, worst);

  // 20,000 sample keys and a template of 65,000 braces.
  request.sample_lead.clear();
  for (int i = 0; i < 20'000; ++i) request.sample_lead.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
  // Only the last of the 65,000 braces directly precedes a key; the others open without a name of
  // their own. k19999 is the last key added, so a lookup that scans the list would have to pass
  // all the others.
  request.rule.action = TemplateAction{std::string(65'000, '{') + "k7}{k19999}"};
  // This case is timed once, not as the worst of 20.
  const double t0 = cpu_ms();
  size = exports::run_rule_test(request).output_value.size();
  std::printf("test_export_rule with 20,000 keys and 65,000 braces: %zu bytes in %.2f ms CPU (goal < 250 ms)\n", size,
              cpu_ms() - t0);
  // Missed goals show only in the printed lines; they do not change the exit status.
  return 0;
}
