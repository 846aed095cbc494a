// Export-rule records: the stored texts byte for byte and strict reading of arguments and
// stored columns (defaults, duplicates, one-member enums, aliases, refused values).
#include <gtest/gtest.h>

#include "codec/json.h"
#include "records/export_rules.h"

namespace {

using namespace records;

// Parsing and decoding are separate steps, and the error of either comes back as text. Decoding
// works on the parsed value, so its messages carry no line and column and the tests can compare
// them whole.
template <class T>
kv::Result<T, std::string> from_arg(std::string_view json) {
  auto v = codec::parse_args(json);
  if (!v) return std::unexpected(v.error());
  return codec::decode<T>(*v);
}

// Each input is read, written again and compared with the exact stored text. For conditions and
// actions that text is then read back and must give an equal record, so writing loses nothing that
// reading would notice.
TEST(ExportRuleRecords, StoredTextsAreCompactInDeclarationOrderAndReadBackEqual) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A missing logic becomes "and" and missing clauses an empty list. Input key order does not
  // matter, because writing follows the declaration. A variant may also come as an object with one
  // null member, so {"or":null} reads as "or", and the unknown key "x" is dropped.
  const Case conditions[] = {
      {R"({})", R"({"logic":"and","clauses":[]})"},
      {R"({"logic":"always","clauses":[]})", R"({"logic":"always","clauses":[]})"},
      {R"({"clauses":[{"operator":"is_empty","field":"county"}]})",
       R"({"logic":"and","clauses":[{"field":"county","operator":"is_empty","value":null,"case_sensitive":false}]})"},
      {R"({"logic":{"or":null},"clauses":[{"field":"f","operator":{"regex_match":null},"value":"é\n","x":1}]})",
       R"({"logic":"or","clauses":[{"field":"f","operator":"regex_match","value":"é\n","case_sensitive":false}]})"},
  };
  for (const auto& c : conditions) {
    auto g = conditions_from_text(c.in);
    ASSERT_TRUE(g) << c.in << ": " << g.error();
    EXPECT_EQ(codec::dump(encode(*g)), c.out);
    EXPECT_EQ(*conditions_from_text(c.out), *g);
  }
  // "type" may stand anywhere in the input but is written first. "min_value" and "format" are
  // other names for min_clamp and output_format, and writing uses the latter. Whole numbers in
  // floating-point fields gain a ".0" (5 becomes 5.0), while round_decimals stays an integer.
  const Case actions[] = {
      {R"({"source_field":"claim_amount","operation":"add","operand":5,"output_format":"raw","type":"calculation"})",
       R"({"type":"calculation","source_field":"claim_amount","operation":"add","operand":5.0,"min_clamp":null,"max_clamp":null,"round_decimals":null,"round_to_nearest":null,"round_direction":null,"output_format":"raw","input_is_cents":false})"},
      {R"({"type":"calculation","source_field":"a","operation":"multiply","operand":0.2,"min_value":400,"max_clamp":1800.5,"round_decimals":2,"round_to_nearest":25,"round_direction":{"up":null},"format":"currency","input_is_cents":true})",
       R"({"type":"calculation","source_field":"a","operation":"multiply","operand":0.2,"min_clamp":400.0,"max_clamp":1800.5,"round_decimals":2,"round_to_nearest":25.0,"round_direction":"up","output_format":"currency","input_is_cents":true})"},
      {R"({"type":"set_value","value":"LVNV"})", R"({"type":"set_value","value":"LVNV"})"},
      {R"({"type":"copy_field","source_field":"county"})", R"({"type":"copy_field","source_field":"county"})"},
      {R"({"type":"template","template":"{county} \"x\""})", R"({"type":"template","template":"{county} \"x\""})"},
  };
  for (const auto& c : actions) {
    auto a = action_from_text(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error();
    EXPECT_EQ(codec::dump(encode(*a)), c.out);
    EXPECT_EQ(*action_from_text(c.out), *a);
  }
  // "none" ignores a stray value. For original_field the key "source_field" is accepted but
  // written as "field", unlike copy_field above, which keeps "source_field".
  const Case fallbacks[] = {
      {R"({"type":"none","value":"x"})", R"({"type":"none"})"},
      {R"({"type":"empty"})", R"({"type":"empty"})"},
      {R"({"type":"default_value","value":"0"})", R"({"type":"default_value","value":"0"})"},
      {R"({"type":"original_field","source_field":"plaintiff_name"})",
       R"({"type":"original_field","field":"plaintiff_name"})"},
  };
  for (const auto& c : fallbacks) {
    auto f = fallback_from_text(c.in);
    ASSERT_TRUE(f) << c.in << ": " << f.error();
    EXPECT_EQ(codec::dump(encode(*f)), c.out);
  }
}

TEST(ExportRuleRecords, StoredTextsThatDoNotReadNameTheFault) {
  struct Case {
    int which;  // 0 conditions, 1 action, 2 fallback
    std::string_view text;
    // Just the start is compared, because the position in the text follows the message.
    std::string_view error_start;
  };
  // Leaving a key out and giving it null are different: missing clauses take the default, null is
  // refused. Variant names are case-sensitive, and the object form needs exactly one member, hence
  // the lengths 0 and 2. Giving a field under both of its names counts as a duplicate, reported
  // under the name used for writing: "output_format" plus "format" names `output_format`. For
  // round_decimals, -1 is the right type with a bad value, while 2.5 is already the wrong type.
  const Case cases[] = {
      {0, R"({"logic":"and","logic":"or"})", "duplicate field `logic`"},
      {0, R"({"logic":"AND"})", "unknown variant `AND`, expected one of `and`, `or`, `always`"},
      {0, R"({"clauses":null})", "invalid type: null, expected a sequence"},
      {0, R"({"clauses":[{"field":"f"}]})", "missing field `operator`"},
      {0, R"({"clauses":[{"field":"f","operator":"equals","value":5}]})", "invalid type: integer `5`, expected a string"},
      {0, R"({"clauses":[{"field":"f","operator":"Equals"}]})",
       "unknown variant `Equals`, expected one of `equals`, `not_equals`, `contains`, `not_contains`, `starts_with`, "
       "`ends_with`, `greater_than`, `less_than`, `greater_than_or_equal`, `less_than_or_equal`, `is_empty`, "
       "`is_not_empty`, `regex_match`, `is_one_of`, `is_not_one_of`"},
      {0, R"({"logic":{}})", "invalid length 0"},
      {0, R"({"logic":{"and":null,"or":null}})", "invalid length 2"},
      {0, R"({} {})", "trailing characters"},
      {0, "", "EOF while parsing a value"},
      {1, R"({"value":"x"})", "missing field `type`"},
      {1, R"({"type":"Calculation"})",
       "unknown variant `Calculation`, expected one of `calculation`, `set_value`, `copy_field`, `template`"},
      {1, R"({"type":"calculation","source_field":"a","operation":"add","output_format":"raw"})", "missing field `operand`"},
      {1, R"({"type":"calculation","source_field":"a","operation":"add","operand":"0.2","output_format":"raw"})",
       "invalid type: string \"0.2\", expected f64"},
      {1, R"({"type":"calculation","source_field":"a","operation":"add","operand":1,"output_format":"raw","round_decimals":-1})",
       "invalid value: integer `-1`, expected u32"},
      {1, R"({"type":"calculation","source_field":"a","operation":"add","operand":1,"output_format":"raw","round_decimals":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {1, R"({"type":"calculation","source_field":"a","operation":"add","operand":1,"output_format":"raw","format":"raw"})",
       "duplicate field `output_format`"},
      {1, R"({"type":"calculation","source_field":"a","operation":"Multiply","operand":1,"output_format":"raw"})",
       "unknown variant `Multiply`"},
      {2, R"({})", "missing field `type`"},
      {2, R"({"type":"default_value"})", "missing field `value`"},
      {2, R"({"type":"original_field","field":"a","source_field":"b"})", "duplicate field `field`"},
  };
  for (const auto& c : cases) {
    // The error is read without first checking for one, so a new row must hold a text that fails
    // to read. The row's number picks the reader, and a number outside 0 to 2 would leave this
    // string empty.
    std::string error;
    if (c.which == 0) error = conditions_from_text(c.text).error();
    if (c.which == 1) error = action_from_text(c.text).error();
    if (c.which == 2) error = fallback_from_text(c.text).error();
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.text << "\n  gave: " << error;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

TEST(ExportRuleRecords, RuleInputTakesDefaultsAndRefusesBadValues) {
  // These are the members without their outer braces, so that the cases below can append further
  // members or nest the whole rule inside a test request.
  const std::string base =
      R"("name":"Fee","target_column":"Fee","conditions":{},"action":{"type":"set_value","value":"A"},"fallback":{"type":"none"})";
  // An unknown key is skipped whatever its value, and null for the optional description means the
  // same as leaving it out.
  auto in = from_arg<ExportRuleInput>("{" + base + R"(,"unknown":[1,2],"description":null})");
  ASSERT_TRUE(in) << in.error();
  EXPECT_FALSE(in->description.has_value());
  EXPECT_FALSE(in->override_existing);
  EXPECT_TRUE(in->enabled);
  EXPECT_EQ(in->sort_order, 0);
  EXPECT_EQ(from_arg<ExportRuleInput>("{" + base + R"(,"sort_order":-1})")->sort_order, -1);

  struct Case {
    std::string extra;
    std::string_view error;
  };
  // Null is refused for the two flags, although leaving them out gives a default. 2147483648 is
  // one past the largest 32-bit signed integer, and 3.0 is refused despite being whole, because
  // its written form makes it a floating-point number.
  const Case bad[] = {
      {R"(,"enabled":null)", "invalid type: null, expected a boolean"},
      {R"(,"sort_order":2147483648)", "invalid value: integer `2147483648`, expected i32"},
      {R"(,"sort_order":3.0)", "invalid type: floating point `3.0`, expected i32"},
      {R"(,"override_existing":null)", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : bad) {
    auto r = from_arg<ExportRuleInput>("{" + base + c.extra + "}");
    ASSERT_FALSE(r) << c.extra;
    EXPECT_EQ(r.error(), c.error);
  }
  // Several required fields are missing here; the message names one of them, target_column.
  EXPECT_EQ(from_arg<ExportRuleInput>(R"({"name":"x"})").error(), "missing field `target_column`");
  EXPECT_EQ(from_arg<ExportRuleInput>(R"("x")").error(), "invalid type: string \"x\", expected struct ExportRuleInput");

  // The rule needs its own braces because the base text has none. An empty sample value is kept as
  // an entry, so the size is 2.
  auto req = from_arg<RuleTestRequest>(R"({"rule":{)" + base + R"(},"sample_lead":{"County":"York","b":""}})");
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->sample_lead.size(), 2u);
  EXPECT_TRUE(from_arg<RuleTestRequest>(R"({"rule":{)" + base + R"(},"sample_lead":{}})"));
  // Sample values must be strings already: numbers and null are refused rather than turned into
  // text.
  EXPECT_EQ(from_arg<RuleTestRequest>(R"({"rule":{)" + base + R"(},"sample_lead":{"a":5}})").error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(from_arg<RuleTestRequest>(R"({"rule":{)" + base + R"(},"sample_lead":{"a":null}})").error(),
            "invalid type: null, expected a string");
}

TEST(ExportRuleRecords, StoredRuleHasThirteenKeysAndKeepEnabledKeepsOrder) {
  // Fields not set here show their defaults in the text below: no description, no override, "and"
  // with no clauses, enabled, sort order 0.
  ExportRule r;
  r.id = "id-1";
  r.tenant_id = "t";
  r.name = "n";
  r.target_column = "c";
  r.action = SetValueAction{"v"};
  r.fallback = NoneFallback{};
  r.created_at = r.updated_at = "2024-01-01T00:00:00+00:00";
  // The missing description is written as null instead of being left out, which keeps the set of
  // keys the same for a rule with or without one.
  EXPECT_EQ(codec::dump(encode(r)),
            R"({"id":"id-1","tenant_id":"t","name":"n","description":null,"target_column":"c","override_existing":false,)"
            R"("conditions":{"logic":"and","clauses":[]},"action":{"type":"set_value","value":"v"},"fallback":{"type":"none"},)"
            R"("enabled":true,"sort_order":0,"created_at":"2024-01-01T00:00:00+00:00","updated_at":"2024-01-01T00:00:00+00:00"})");

  EXPECT_TRUE(keep_enabled_rules({}).empty());
  // All three copies share the sort order and the creation time, so the ids alone tell them apart
  // in the result.
  ExportRule off = r, a = r, b = r;
  off.enabled = false;
  off.id = "off";
  a.id = "a";
  b.id = "b";
  // The disabled rule stands first, so dropping it must move the others up without changing their
  // order.
  auto kept = keep_enabled_rules({off, a, b});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "a");
  EXPECT_EQ(kept[1].id, "b");
}

}  // namespace
