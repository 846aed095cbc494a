/*
 * Converts export rules between JSON and typed records, in both directions. Enumerations are
 * translated through name tables whose positions match the enumerators, and actions and fallbacks
 * are variants told apart by a "type" member. Reading such a variant takes two passes over the
 * same value: tag_of finds the kind, then an ObjectReader reads the members of that kind. Small
 * handler factories connect the reader to enumerations and to members with a second key. Errors
 * travel upward as text, and a record is returned only when its whole chain succeeded.
 */
#include "records/export_rules.h"

#include <array>

namespace records {
namespace {

using codec::Json;
using codec::Value;

// The tables down to kDirectionNames serve both ways: decode_enum casts a position to the
// enumeration and as_str uses the enumeration as a position. Their order must therefore be the
// enumerators' order; moving a name changes what stored rules mean, and a new enumerator needs its
// name at the same place.
constexpr std::array<std::string_view, 3> kLogicNames = {"and", "or", "always"};
constexpr std::array<std::string_view, 15> kOperatorNames = {
    "equals",       "not_equals",           "contains",           "not_contains", "starts_with",
    "ends_with",    "greater_than",         "less_than",          "greater_than_or_equal",
    "less_than_or_equal", "is_empty",       "is_not_empty",       "regex_match",  "is_one_of",
    "is_not_one_of"};
constexpr std::array<std::string_view, 6> kOperationNames = {"multiply", "divide",     "add",
                                                             "subtract", "percentage", "set"};
constexpr std::array<std::string_view, 5> kFormatNames = {"currency", "decimal", "pennies", "integer", "raw"};
constexpr std::array<std::string_view, 3> kDirectionNames = {"up", "down", "nearest"};
// These two tables are matched by position with the case labels in the RuleAction and RuleFallback
// readers, and by text with the "type" strings their writers emit. For example "copy_field" is at
// position 2 and so reaches case 2. Change table, switch and writer together.
constexpr std::array<std::string_view, 4> kActionNames = {"calculation", "set_value", "copy_field", "template"};
constexpr std::array<std::string_view, 4> kFallbackNames = {"none", "empty", "default_value", "original_field"};

// An enumeration as its text, or as an object with one member named by the text whose value
// is null.
template <class E, std::size_t N>
kv::Result<E, std::string> decode_enum(const Value& v, const std::array<std::string_view, N>& names) {
  // {"equals":null} is read the same as "equals".
  if (v.is_object()) {
    const auto& members = v.members();
    // Refuses an empty object as well as one with several keys: {} reports invalid length 0.
    if (members.size() != 1)
      return std::unexpected(codec::error_at(
          v, "invalid length " + std::to_string(members.size()) + ", expected a map with a single variant key"));
    if (!members[0].value.is_null())
      return std::unexpected(codec::invalid_type(members[0].value, "unit variant"));
    // Wraps the key in a string value placed where the key ends, so decode_variant can treat it
    // like plain text and an unknown name is reported at the key and not at the null after it.
    auto key = Value::string(members[0].key, members[0].key_end);
    auto index = codec::decode_variant(key, names);
    if (!index) return std::unexpected(std::move(index).error());
    return static_cast<E>(*index);
  }
  auto index = codec::decode_variant(v, names);
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<E>(*index);
}

// Makes a reader handler that stores the decoded enumerator in out, which keeps its previous value
// on failure. Both arguments are captured by reference: names are the constant tables above, and
// out is a field of a local record that outlives the reader chain.
template <class E, std::size_t N>
codec::ObjectReader::Handler enum_into(E& out, const std::array<std::string_view, N>& names) {
  return [&out, &names](const Value& v) -> codec::DecodeResult {
    auto r = decode_enum<E>(v, names);
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
    return {};
  };
}

template <class E, std::size_t N>
codec::ObjectReader::Handler optional_enum_into(std::optional<E>& out, const std::array<std::string_view, N>& names) {
  return [&out, &names](const Value& v) -> codec::DecodeResult {
    // Null is caught before decode_enum, so an explicit null clears the field and is no error,
    // while a wrong name still fails.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto r = decode_enum<E>(v, names);
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
    return {};
  };
}

// Lets a member of ordinary type be read through field(), the call that takes a list of other
// keys. As with the enumeration handlers, out must outlive the reader chain and is assigned only
// on success.
template <class T>
codec::ObjectReader::Handler decoded_into(T& out) {
  return [&out](const Value& v) -> codec::DecodeResult {
    auto r = codec::decode<T>(v);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
    return {};
  };
}

// A member written under its name and one of its other keys is a duplicate of the member.
kv::Result<void, std::string> refuse_alias_pairs(const Value& v,
                                                 std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  // The value must be an object; both callers have had tag_of confirm that. Pairs are tested in
  // the order given, so with several clashes the first listed pair is the one reported.
  for (const auto& [name, alias] : pairs) {
    bool seen = false;
    for (const auto& m : v.members()) {
      if (m.key != name && m.key != alias) continue;
      // The second hit fails whichever key it used, and the message gives the main name:
      // {"min_value":1,"min_clamp":2} and {"min_value":1,"min_value":2} both report duplicate
      // field `min_clamp`.
      if (seen) {
        // A line of 0 is taken as no recorded key position, in which case the end of the member's
        // value is used.
        const codec::Pos at = m.key_end.line != 0 ? m.key_end : m.value.end();
        // This null value exists only to carry a position into error_at.
        auto pos = Value::null(at);
        return std::unexpected(codec::error_at(pos, "duplicate field `" + std::string(name) + "`"));
      }
      seen = true;
    }
  }
  return {};
}

// The "type" member of a tagged record: its index among `names`.
template <std::size_t N>
kv::Result<std::size_t, std::string> tag_of(const Value& v, const std::array<std::string_view, N>& names,
                                            std::string_view expecting) {
  if (!v.is_object()) return std::unexpected(codec::invalid_type(v, expecting));
  const Value* tag = nullptr;
  // The scan does not stop at the first "type", because a second one further on has to be refused.
  for (const auto& m : v.members()) {
    if (m.key != "type") continue;
    if (tag) {
      auto pos = Value::null(m.key_end);
      return std::unexpected(codec::error_at(pos, "duplicate field `type`"));
    }
    tag = &m.value;
  }
  if (!tag) return std::unexpected(codec::error_at(v, "missing field `type`"));
  // The tag must be plain text; the one-key object form that decode_enum accepts is not allowed
  // here. The kind is checked before the name, so {"type":5} is a type error and not an unknown
  // variant.
  if (!tag->is_string()) return std::unexpected(codec::invalid_type(*tag, "variant identifier"));
  return codec::decode_variant(*tag, std::span<const std::string_view>(names.data(), names.size()));
}

// Parsing and decoding are separate steps, and the error text of the one that fails is returned as
// it is.
template <class T>
kv::Result<T, std::string> from_text(std::string_view text) {
  auto parsed = codec::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return codec::decode<T>(*parsed);
}

}  // namespace

// These lookups index without a range check, so the value must be one of the declared enumerators.
std::string_view as_str(RuleLogic v) { return kLogicNames[static_cast<std::size_t>(v)]; }
std::string_view as_str(RuleOperator v) { return kOperatorNames[static_cast<std::size_t>(v)]; }
std::string_view as_str(CalculationOperation v) { return kOperationNames[static_cast<std::size_t>(v)]; }
std::string_view as_str(OutputFormat v) { return kFormatNames[static_cast<std::size_t>(v)]; }
std::string_view as_str(RoundDirection v) { return kDirectionNames[static_cast<std::size_t>(v)]; }

// The four keys are always written, with null for an absent value, even though the reader accepts
// a clause without value or case_sensitive.
Json encode(const RuleClause& c) {
  Json out = Json::object();
  out["field"] = c.field;
  out["operator"] = as_str(c.op);
  out["value"] = codec::opt(c.value);
  out["case_sensitive"] = c.case_sensitive;
  return out;
}

Json encode(const RuleConditionGroup& g) {
  Json out = Json::object();
  out["logic"] = as_str(g.logic);
  Json clauses = Json::array();
  // Clauses are appended in their stored order; a group without clauses gives an empty array, not
  // null.
  for (const auto& c : g.clauses) clauses.push_back(encode(c));
  out["clauses"] = std::move(clauses);
  return out;
}

// Writes "type" first and then only the members of the alternative held. Members that can be read
// under two keys are written under the main one, so a rule read with "min_value" comes back out
// with "min_clamp".
Json encode(const RuleAction& action) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // The chain ends in a plain else that stands for TemplateAction. A new alternative needs
        // its own branch before it, or it would be handled as a template.
        if constexpr (std::is_same_v<A, CalculationAction>) {
          out["type"] = "calculation";
          out["source_field"] = a.source_field;
          out["operation"] = as_str(a.operation);
          out["operand"] = a.operand;
          out["min_clamp"] = codec::opt(a.min_clamp);
          out["max_clamp"] = codec::opt(a.max_clamp);
          out["round_decimals"] = codec::opt(a.round_decimals);
          out["round_to_nearest"] = codec::opt(a.round_to_nearest);
          // The enumeration must become its name before it can be a JSON value, so the absent case
          // is spelled out here and not left to codec::opt.
          out["round_direction"] = a.round_direction ? Json(as_str(*a.round_direction)) : Json(nullptr);
          out["output_format"] = as_str(a.output_format);
          out["input_is_cents"] = a.input_is_cents;
        } else if constexpr (std::is_same_v<A, SetValueAction>) {
          out["type"] = "set_value";
          out["value"] = a.value;
        } else if constexpr (std::is_same_v<A, CopyFieldAction>) {
          out["type"] = "copy_field";
          out["source_field"] = a.source_field;
        } else {
          out["type"] = "template";
          out["template"] = a.template_text;
        }
      },
      action);
  return out;
}

Json encode(const RuleFallback& fallback) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        // The first two kinds consist of their tag alone. The closing else stands for the
        // original-field kind, so a new alternative needs a branch of its own ahead of it.
        if constexpr (std::is_same_v<F, NoneFallback>) {
          out["type"] = "none";
        } else if constexpr (std::is_same_v<F, EmptyFallback>) {
          out["type"] = "empty";
        } else if constexpr (std::is_same_v<F, DefaultValueFallback>) {
          out["type"] = "default_value";
          out["value"] = f.value;
        } else {
          out["type"] = "original_field";
          out["field"] = f.field;
        }
      },
      fallback);
  return out;
}

Json encode(const RuleTestResult& r) {
  Json out = Json::object();
  out["matched"] = r.matched;
  out["output_value"] = r.output_value;
  out["explanation"] = r.explanation;
  return out;
}

Json encode(const ExportRule& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["tenant_id"] = r.tenant_id;
  out["name"] = r.name;
  out["description"] = codec::opt(r.description);
  out["target_column"] = r.target_column;
  out["override_existing"] = r.override_existing;
  // These three nest as JSON objects, not as text, in the shape that the readers below accept.
  out["conditions"] = encode(r.conditions);
  out["action"] = encode(r.action);
  out["fallback"] = encode(r.fallback);
  out["enabled"] = r.enabled;
  out["sort_order"] = r.sort_order;
  out["created_at"] = r.created_at;
  out["updated_at"] = r.updated_at;
  return out;
}

// The three text entry points take a single JSON document each and run the same Decode readers
// used for nested values, so separately held text and a full rule input obey the same rules.
kv::Result<RuleConditionGroup, std::string> conditions_from_text(std::string_view text) {
  return from_text<RuleConditionGroup>(text);
}
kv::Result<RuleAction, std::string> action_from_text(std::string_view text) { return from_text<RuleAction>(text); }
kv::Result<RuleFallback, std::string> fallback_from_text(std::string_view text) {
  return from_text<RuleFallback>(text);
}

// Works on its own copy, which a caller can avoid paying for by moving the vector in. The rules
// that stay keep their relative order.
std::vector<ExportRule> keep_enabled_rules(std::vector<ExportRule> rules) {
  std::erase_if(rules, [](const ExportRule& r) { return !r.enabled; });
  return rules;
}

}  // namespace records

using namespace records;

kv::Result<RuleClause, std::string> codec::Decode<RuleClause>::from(const codec::Value& v) {
  RuleClause c;
  auto r = codec::ObjectReader(v, "struct RuleClause")
               .required("field", c.field)
               .field("operator", true, enum_into(c.op, kOperatorNames))
               .optional("value", c.value)
               .optional("case_sensitive", c.case_sensitive)
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return c;
}

kv::Result<RuleConditionGroup, std::string> codec::Decode<RuleConditionGroup>::from(const codec::Value& v) {
  RuleConditionGroup g;
  // Neither member has to be present: whichever is missing keeps the value a fresh
  // RuleConditionGroup starts with.
  auto r = codec::ObjectReader(v, "struct RuleConditionGroup")
               .field("logic", false, enum_into(g.logic, kLogicNames))
               .optional("clauses", g.clauses)
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return g;
}

kv::Result<RuleAction, std::string> codec::Decode<RuleAction>::from(const codec::Value& v) {
  // Finding the tag first settles which members are expected, and a value that is not an object or
  // has no usable "type" fails before any member is looked at.
  auto tag = tag_of(v, kActionNames, "internally tagged enum RuleAction");
  if (!tag) return std::unexpected(std::move(tag).error());
  // Case labels are positions in kActionNames: 0 is "calculation", 1 "set_value", 2 "copy_field",
  // and the default takes 3, "template".
  switch (*tag) {
    case 0: {
      // Runs ahead of the reader, so a clash between a name and its other key is reported before a
      // missing or mistyped member. Each pair here must match an alias given to field() below; an
      // alias added there needs its pair here too.
      if (auto dup = refuse_alias_pairs(v, {{"min_clamp", "min_value"},
                                            {"max_clamp", "max_value"},
                                            {"output_format", "format"}});
          !dup)
        return std::unexpected(std::move(dup).error());
      CalculationAction a;
      // The clamps and the output format can come under either key, so {"format":"raw"} fills
      // output_format just as {"output_format":"raw"} does. The clamps, both rounding settings,
      // the direction and input_is_cents may be left out.
      auto r = codec::ObjectReader(v, "struct variant RuleAction::Calculation")
                   .required("source_field", a.source_field)
                   .field("operation", true, enum_into(a.operation, kOperationNames))
                   .required("operand", a.operand)
                   .field("min_clamp", false, decoded_into(a.min_clamp), {"min_value"})
                   .field("max_clamp", false, decoded_into(a.max_clamp), {"max_value"})
                   .optional("round_decimals", a.round_decimals)
                   .optional("round_to_nearest", a.round_to_nearest)
                   .field("round_direction", false, optional_enum_into(a.round_direction, kDirectionNames))
                   .field("output_format", true, enum_into(a.output_format, kFormatNames), {"format"})
                   .optional("input_is_cents", a.input_is_cents)
                   .finish();
      if (!r) return std::unexpected(std::move(r).error());
      return RuleAction(std::move(a));
    }
    case 1: {
      SetValueAction a;
      auto r = codec::ObjectReader(v, "struct variant RuleAction::SetValue").required("value", a.value).finish();
      if (!r) return std::unexpected(std::move(r).error());
      return RuleAction(std::move(a));
    }
    case 2: {
      CopyFieldAction a;
      auto r = codec::ObjectReader(v, "struct variant RuleAction::CopyField")
                   .required("source_field", a.source_field)
                   .finish();
      if (!r) return std::unexpected(std::move(r).error());
      return RuleAction(std::move(a));
    }
    default: {
      TemplateAction a;
      auto r = codec::ObjectReader(v, "struct variant RuleAction::Template")
                   .required("template", a.template_text)
                   .finish();
      if (!r) return std::unexpected(std::move(r).error());
      return RuleAction(std::move(a));
    }
  }
}

kv::Result<RuleFallback, std::string> codec::Decode<RuleFallback>::from(const codec::Value& v) {
  auto tag = tag_of(v, kFallbackNames, "internally tagged enum RuleFallback");
  if (!tag) return std::unexpected(std::move(tag).error());
  switch (*tag) {
    // The first two kinds are settled by the tag alone, so other members are not looked at:
    // {"type":"none","value":"x"} is still a NoneFallback.
    case 0: return RuleFallback(NoneFallback{});
    case 1: return RuleFallback(EmptyFallback{});
    case 2: {
      DefaultValueFallback f;
      auto r = codec::ObjectReader(v, "struct variant RuleFallback::DefaultValue").required("value", f.value).finish();
      if (!r) return std::unexpected(std::move(r).error());
      return RuleFallback(std::move(f));
    }
    default: {
      // A repeat under either key is reported as duplicate field `field`.
      if (auto dup = refuse_alias_pairs(v, {{"field", "source_field"}}); !dup)
        return std::unexpected(std::move(dup).error());
      OriginalFieldFallback f;
      auto r = codec::ObjectReader(v, "struct variant RuleFallback::OriginalField")
                   .field("field", true, decoded_into(f.field), {"source_field"})
                   .finish();
      if (!r) return std::unexpected(std::move(r).error());
      return RuleFallback(std::move(f));
    }
  }
}

// The conditions, action and fallback keys must all be present, even for a rule that wants no
// fallback, which says so with {"type":"none"}. The nested records report their own errors, and
// any one of them fails the input.
kv::Result<ExportRuleInput, std::string> codec::Decode<ExportRuleInput>::from(const codec::Value& v) {
  ExportRuleInput in;
  auto r = codec::ObjectReader(v, "struct ExportRuleInput")
               .required("name", in.name)
               .optional("description", in.description)
               .required("target_column", in.target_column)
               .optional("override_existing", in.override_existing)
               .required("conditions", in.conditions)
               .required("action", in.action)
               .required("fallback", in.fallback)
               .optional("enabled", in.enabled)
               .optional("sort_order", in.sort_order)
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return in;
}

kv::Result<RuleTestRequest, std::string> codec::Decode<RuleTestRequest>::from(const codec::Value& v) {
  RuleTestRequest req;
  // Copies the sample object into a list of name and text pairs in document order, so a repeated
  // key gives two entries. Values must already be text: {"age":"30"} is accepted, while {"age":30}
  // and {"age":null} are refused. Pairs added before such a failure are lost with req, since only
  // the error is returned.
  auto sample = [&req](const Value& s) -> codec::DecodeResult {
    if (!s.is_object()) return std::unexpected(codec::invalid_type(s, "a map"));
    for (const auto& m : s.members()) {
      if (!m.value.is_string()) return std::unexpected(codec::invalid_type(m.value, "a string"));
      req.sample_lead.emplace_back(m.key, m.value.as_string());
    }
    return {};
  };
  auto r = codec::ObjectReader(v, "struct RuleTestRequest")
               .required("rule", req.rule)
               .field("sample_lead", true, sample)
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return req;
}
