// The meaning of export rules: a clause or an action on a field map, a condition group and a
// fallback, the rule columns of an export and each lead's values for them, and the rule test
// of the editor. Pure functions (compiled patterns are cached per thread); thread-safe.
// A template's {K} is replaced by the map's value of key K (else of the key that reads K with
// its first character upper-cased); values are inserted verbatim, never filled in themselves,
// so the rule test and the export give the same text for the same fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "export/types.h"
#include "records/export_rules.h"

namespace exports {

// Patterns longer than this, or needing more than the memory budget, make their clause false.
inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::int64_t kPatternMemoryBudget = 1 << 20;

// A template's expanded text is cut at this many bytes (at a character boundary), in exports
// and in the rule test alike; the test's explanation then says so.
inline constexpr std::size_t kMaxExpandedBytes = 64 * 1024;

bool evaluate_rule_clause(const records::RuleClause& clause, const LeadFieldMap& map);
std::string evaluate_rule_action(const records::RuleAction& action, const LeadFieldMap& map);
bool evaluate_condition_group(const records::RuleConditionGroup& group, const LeadFieldMap& map);
std::string apply_fallback(const records::RuleFallback& fallback, const LeadFieldMap& map);

// The target columns of the enabled rules, distinct, in order of first appearance.
std::vector<std::string> collect_rule_columns(const std::vector<records::ExportRule>& rules);

// One value per rule column: the action of the first enabled candidate whose conditions hold,
// else the first candidate's fallback, else the empty text.
std::vector<std::string> apply_rules_to_map(const std::vector<records::ExportRule>& rules,
                                            const std::vector<std::string>& columns, const LeadFieldMap& map);
std::vector<std::string> apply_export_rules(const std::vector<records::ExportRule>& rules,
                                            const std::vector<std::string>& columns, const LeadExportInput& input);

// The rule on the sample fields, whether or not it is enabled.
records::RuleTestResult run_rule_test(const records::RuleTestRequest& request);

// A text that is entirely one decimal floating-point literal (or inf, infinity, nan).
std::optional<double> read_number(std::string_view text);

}  // namespace exports
