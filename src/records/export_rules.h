// Export-rule records: the condition group, clauses, action and fallback of a rule, the rule as
// the front end sends it (`ExportRuleInput`), the rule test's request and result, and the stored
// rule `ExportRule`, with their JSON readers and compact writers (the texts of the
// conditions_json, action_json and fallback_json columns). Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/json.h"

namespace records {

// Scoped enums with one-byte storage: their values convert neither to int nor to each other, so a
// RuleLogic can't be passed where a RuleOperator is expected, and each enum needs its own as_str
// overload.
enum class RuleLogic : std::uint8_t { And, Or, Always };
enum class RuleOperator : std::uint8_t {
  Equals,
  NotEquals,
  Contains,
  NotContains,
  StartsWith,
  EndsWith,
  GreaterThan,
  LessThan,
  GreaterThanOrEqual,
  LessThanOrEqual,
  IsEmpty,
  IsNotEmpty,
  RegexMatch,
  IsOneOf,
  IsNotOneOf,
};
enum class CalculationOperation : std::uint8_t { Multiply, Divide, Add, Subtract, Percentage, Set };
enum class OutputFormat : std::uint8_t { Currency, Decimal, Pennies, Integer, Raw };
enum class RoundDirection : std::uint8_t { Up, Down, Nearest };

std::string_view as_str(RuleLogic v);
std::string_view as_str(RuleOperator v);
std::string_view as_str(CalculationOperation v);
std::string_view as_str(OutputFormat v);
std::string_view as_str(RoundDirection v);

// One test on one field. A clause without a value and a clause whose value is the empty string are
// different states and compare unequal, so code that fills a clause must not swap one for the
// other.
struct RuleClause {
  std::string field;
  RuleOperator op = RuleOperator::Equals;
  std::optional<std::string> value;
  bool case_sensitive = false;
  // Memberwise comparison generated from the declaration, so a field added to the struct joins it
  // without further work. The same holds for the other defaulted operators in this header.
  bool operator==(const RuleClause&) const = default;
};

// The group is flat: a clause can't hold another group, so one logic value covers the whole list.
// Equality looks at clause order too, so the clauses {a, b} and {b, a} make unequal groups. A
// default group is And with no clauses.
struct RuleConditionGroup {
  RuleLogic logic = RuleLogic::And;
  std::vector<RuleClause> clauses;
  bool operator==(const RuleConditionGroup&) const = default;
};

// The defaults don't form a neutral action: Multiply with operand 0 is not "leave the value as it
// is", so code that builds one by hand has to set the operand. A NaN in one of the double members
// makes an action unequal even to itself.
struct CalculationAction {
  std::string source_field;
  CalculationOperation operation = CalculationOperation::Multiply;
  double operand = 0;
  // An absent bound is distinct from a bound of 0: nullopt means no clamp value was given, while 0
  // is a value like the others.
  std::optional<double> min_clamp;
  std::optional<double> max_clamp;
  // Unsigned, so a negative count of decimals can't be held; 0 is a present value and differs from
  // nullopt.
  std::optional<std::uint32_t> round_decimals;
  std::optional<double> round_to_nearest;
  std::optional<RoundDirection> round_direction;
  OutputFormat output_format = OutputFormat::Raw;
  bool input_is_cents = false;
  bool operator==(const CalculationAction&) const = default;
};
// Shares its shape, a single string, with other actions; the type alone tells them apart. As
// RuleAction, SetValueAction{"county"} and CopyFieldAction{"county"} are different alternatives
// and compare unequal.
struct SetValueAction {
  std::string value;
  bool operator==(const SetValueAction&) const = default;
};
struct CopyFieldAction {
  std::string source_field;
  bool operator==(const CopyFieldAction&) const = default;
};
struct TemplateAction {
  std::string template_text;
  bool operator==(const TemplateAction&) const = default;
};
using RuleAction = std::variant<CalculationAction, SetValueAction, CopyFieldAction, TemplateAction>;

// Has no data: the choice is carried by which alternative the variant holds. That keeps it
// distinct from EmptyFallback, and EmptyFallback distinct from DefaultValueFallback with an empty
// string.
struct NoneFallback {
  bool operator==(const NoneFallback&) const = default;
};
struct EmptyFallback {
  bool operator==(const EmptyFallback&) const = default;
};
struct DefaultValueFallback {
  std::string value;
  bool operator==(const DefaultValueFallback&) const = default;
};
struct OriginalFieldFallback {
  std::string field;
  bool operator==(const OriginalFieldFallback&) const = default;
};
using RuleFallback = std::variant<NoneFallback, EmptyFallback, DefaultValueFallback, OriginalFieldFallback>;

// The part of a rule that a sender may set: id, tenant and the two timestamps appear just in
// ExportRule. The remaining fields have the same names, types and defaults in both structs and
// have to be kept in step.
struct ExportRuleInput {
  std::string name;
  std::optional<std::string> description;
  std::string target_column;
  bool override_existing = false;
  RuleConditionGroup conditions;
  // A variant has no unset state: by default it holds its first alternative, here a
  // CalculationAction. Reordering the alternatives of RuleAction would change this default.
  RuleAction action;
  // Starts as NoneFallback for the same reason, being the first alternative of RuleFallback.
  RuleFallback fallback;
  bool enabled = true;
  std::int32_t sort_order = 0;
};

// `sample_lead` keeps the members in the order given.
struct RuleTestRequest {
  ExportRuleInput rule;
  // A vector of pairs, unlike a map, can hold the same key twice, and finding a name takes a scan.
  std::vector<std::pair<std::string, std::string>> sample_lead;
};

// Because output_value is a plain string, an empty output can't be told from an unset one; matched
// is the separate flag for the outcome of the conditions.
struct RuleTestResult {
  bool matched = false;
  std::string output_value;
  std::string explanation;
};

struct ExportRule {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::optional<std::string> description;
  std::string target_column;
  bool override_existing = false;
  RuleConditionGroup conditions;
  RuleAction action;
  RuleFallback fallback;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

codec::Json encode(const RuleClause& clause);
codec::Json encode(const RuleConditionGroup& group);
// RuleAction is an alias of std::variant, so a bare CalculationAction or SetValueAction converts
// to it and selects this overload.
codec::Json encode(const RuleAction& action);
codec::Json encode(const RuleFallback& fallback);
codec::Json encode(const RuleTestResult& result);
codec::Json encode(const ExportRule& rule);

// Readers of the stored column texts: one JSON value with blanks around it; errors end with
// " at line L column C".
kv::Result<RuleConditionGroup, std::string> conditions_from_text(std::string_view text);
// The result owns its strings, so the text behind the view need only live until the call returns.
kv::Result<RuleAction, std::string> action_from_text(std::string_view text);
kv::Result<RuleFallback, std::string> fallback_from_text(std::string_view text);

// The enabled rules, in the given order.
std::vector<ExportRule> keep_enabled_rules(std::vector<ExportRule> rules);

}  // namespace records

// These specializations must be visible before any code uses Decode with the type, or the primary
// template would be instantiated instead; keeping them beside the types ensures that for whoever
// includes this header.
template <>
struct codec::Decode<records::RuleClause> {
  static kv::Result<records::RuleClause, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::RuleConditionGroup> {
  static kv::Result<records::RuleConditionGroup, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::RuleAction> {
  static kv::Result<records::RuleAction, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::RuleFallback> {
  static kv::Result<records::RuleFallback, std::string> from(const codec::Value& v);
};
// Reads the input form; the stored ExportRule has a writer in this header but no Decode of its
// own.
template <>
struct codec::Decode<records::ExportRuleInput> {
  static kv::Result<records::ExportRuleInput, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::RuleTestRequest> {
  static kv::Result<records::RuleTestRequest, std::string> from(const codec::Value& v);
};
