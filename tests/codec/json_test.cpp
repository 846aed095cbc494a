/*
 * Pins down the behaviour of the JSON codec: parsing, decoding to C++ types, reading records and
 * writing text back. Texts enter through codec::parse, whose errors end in a line and column and
 * which keeps repeated keys, or through codec::parse_args, whose errors carry no position and
 * which lets the last repeated key win. Small helpers flatten a result or its error into one
 * string, so a table row can compare the whole outcome. Error texts are compared word for word, so
 * a changed wording or column in the codec fails here. The last tests cover what argument parsing
 * does with large input: packed integer arrays, a cap on values and the memory used. The tests
 * share no state and can run in any order.
 */
#include "codec/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using codec::Duplicates;
using codec::Json;
using codec::ParseOptions;
using codec::Value;

// Parses and returns the error text, or "ok".
std::string parse_error(std::string_view text, ParseOptions options = {}) {
  auto r = codec::parse(text, options);
  return r ? "ok" : r.error();
}

// A failed parse is recorded but does not stop the test, because EXPECT is used in a function that
// returns a value. The caller then goes on with a default Value, so tests that index into members
// assert the shape first.
Value parse_ok(std::string_view text, ParseOptions options = {}) {
  auto r = codec::parse(text, options);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : Value();
}

// Lines and columns count from 1, and a column is the number of bytes read on that line, so an
// error at the end of input names the last byte read. Empty text therefore gives column 0.
TEST(JsonParse, MalformedTextGivesShortTextWithPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n\t", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"{}\n\n]", "trailing characters at line 3 column 1"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {std::string("[\0]", 3), "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nulx]", "expected ident at line 1 column 5"},
      {"[truex]", "expected `,` or `]` at line 1 column 6"},
      {"{\"a\":1 x}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" x}", "expected `:` at line 1 column 6"},
      {"{x:1}", "key must be a string at line 1 column 2"},
      {"{\"a\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"-x", "invalid number at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01z\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nz\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{\n  \"a\": 1,\n  \"b\": ]\n}", "expected value at line 3 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
}

// Argument errors are the same texts without the "at line ... column ..." tail, and this holds for
// trailing characters as well as for text that ends early.
TEST(JsonParse, ArgumentsCarryNoPosition) {
  EXPECT_EQ(codec::parse_args("[1,").error(), "EOF while parsing a value");
  EXPECT_EQ(codec::parse_args("{} x").error(), "trailing characters");
  EXPECT_EQ(codec::parse_args("").error(), "EOF while parsing a value");
  auto v = codec::parse_args("{\"a\":1}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->end().line, 0u);
  EXPECT_EQ(v->members()[0].value.end().line, 0u);
}

TEST(JsonParse, ValuesRecordWhereReadingStopped) {
  // 0        1         2
  // 12345678901234567890123456
  // {"a": 12, "b": [true, "x"]}
  const Value v = parse_ok("{\"a\": 12, \"b\": [true, \"x\"]}");
  // Stops here if the parse failed, because the lines below index into the members.
  ASSERT_TRUE(v.is_object());
  const auto& m = v.members();
  // A position is that of the last byte of a token: the key "a" fills columns 2 to 4, 12 fills 7
  // and 8, true ends at 20, "x" at 25, the list's bracket is 26 and the closing brace 27.
  EXPECT_EQ(m[0].key_end.column, 4u);
  EXPECT_EQ(m[0].value.end().column, 8u);
  EXPECT_EQ(m[1].value.items()[0].end().column, 20u);
  EXPECT_EQ(m[1].value.items()[1].end().column, 25u);
  EXPECT_EQ(m[1].value.end().column, 26u);
  EXPECT_EQ(v.end().column, 27u);

  struct Case {
    const char* text;
    std::uint32_t line, column;
  };
  const Case cases[] = {{"42", 1, 2}, {"42 ", 1, 2}, {"\n -7.5\n", 2, 5}, {"[\n1\n]", 3, 1}, {"\"\xc3\xa9\"", 1, 4}};
  for (const auto& c : cases) {
    const Value s = parse_ok(c.text);
    EXPECT_EQ(s.end().line, c.line) << c.text;
    EXPECT_EQ(s.end().column, c.column) << c.text;
  }
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  // The kind follows the spelling first and the size second. A fraction or an exponent makes a
  // Float even for a whole value such as 3.0 or 1e2. Plain digits are Int up to 2^63 - 1 and UInt
  // from 2^63; 2^64 no longer fits 64 bits and becomes a Float.
  const Case cases[] = {{"0", Value::Kind::Int},
                        {"-9223372036854775808", Value::Kind::Int},
                        {"9223372036854775807", Value::Kind::Int},
                        {"9223372036854775808", Value::Kind::UInt},
                        {"18446744073709551616", Value::Kind::Float},
                        {"3.0", Value::Kind::Float},
                        {"1e2", Value::Kind::Float}};
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).kind(), c.kind) << c.text;
}

TEST(JsonParse, DepthLimit) {
  const auto nested = [](std::size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // By default 128 open brackets are accepted and the 129th is refused at its own column, before
  // anything inside it is read.
  EXPECT_EQ(parse_error(nested(128, '[', ']')), "ok");
  EXPECT_EQ(parse_error(nested(129, '[', ']')), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(codec::parse_args(nested(129, '[', ']')).error(), "recursion limit exceeded");

  // Mixed objects and arrays, inside a member no record would read.
  std::string deep = "{\"skip\":";
  // The outer object is one level and each of the 64 rounds adds an object and an array, so the
  // depth is 1 + 128 = 129, one too many. Both kinds of nesting thus count against the same limit.
  for (int i = 0; i < 64; ++i) deep += "{\"k\":[";
  deep += "1";
  for (int i = 0; i < 64; ++i) deep += "]}";
  deep += "}";
  // Compares only the first 24 characters, the length of the message without its position.
  EXPECT_EQ(parse_error(deep).substr(0, 24), "recursion limit exceeded");

  ParseOptions shallow;
  // Scalars add no depth: [[1]] is two levels and passes. In the next text the inner list is the
  // third level, and its bracket stands at column 7.
  shallow.max_depth = 2;
  EXPECT_EQ(parse_error("[[1]]", shallow), "ok");
  EXPECT_EQ(parse_error("[{\"a\":[]}]", shallow), "recursion limit exceeded at line 1 column 7");
}

TEST(JsonParse, DuplicateKeys) {
  const std::string text = "{\"a\":1,\"b\":2,\"a\":3}";

  // Parsing stored text keeps all three members in order, which is what lets a record reader
  // report a duplicate later. Lookup by key gives the last value, and converting to Json leaves
  // "a" in its first place with that last value, 3.
  const Value kept = parse_ok(text);
  ASSERT_EQ(kept.members().size(), 3u);
  EXPECT_EQ(kept.members()[2].key, "a");
  EXPECT_EQ(kept.find("a")->as_int(), 3);
  EXPECT_EQ(codec::dump(kept.to_json()), "{\"a\":3,\"b\":2}");

  // Argument parsing merges duplicates while it builds the object: the later value replaces the
  // earlier one in place, so "a" stays ahead of "b" and two members remain.
  const Value last = *codec::parse_args(text);
  ASSERT_EQ(last.members().size(), 2u);
  EXPECT_EQ(last.members()[0].key, "a");
  EXPECT_EQ(last.members()[0].value.as_int(), 3);
  EXPECT_EQ(last.members()[1].key, "b");

  // Large objects take the indexed path.
  std::string wide = "{";
  // Writes k0 to k39, then repeats k7 and k39: 42 members in the text, 40 after merging. The
  // repeated keys sit in the middle and at the end, so a wrong index in the lookup would show in
  // either slot.
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k7\":\"again\",\"k39\":null}";
  const Value w = *codec::parse_args(wide);
  ASSERT_EQ(w.members().size(), 40u);
  EXPECT_EQ(w.members()[7].value.as_string(), "again");
  EXPECT_TRUE(w.members()[39].value.is_null());
  EXPECT_EQ(parse_ok(wide).members().size(), 42u);
}

TEST(JsonValue, Describe) {
  struct Case {
    Value value;
    std::string text;
  };
  // These descriptions become the "invalid type" and "invalid value" texts. Floats keep a
  // fraction, so 3.0 cannot be taken for an integer, and 1e20 is written out without an exponent.
  // The zero byte is appended as a std::string because inside the literal it would cut the text
  // short. Control characters are escaped while the two-byte letter stays as it is.
  const Case cases[] = {
      {Value::null(), "null"},
      {Value::boolean(true), "boolean `true`"},
      {Value::boolean(false), "boolean `false`"},
      {Value::integer(-5), "integer `-5`"},
      {Value::unsigned_integer(18446744073709551615ull), "integer `18446744073709551615`"},
      {Value::floating(2.5), "floating point `2.5`"},
      {Value::floating(3.0), "floating point `3.0`"},
      {Value::floating(-0.0), "floating point `-0.0`"},
      {Value::floating(0.1), "floating point `0.1`"},
      {Value::floating(1e20), "floating point `100000000000000000000.0`"},
      {Value::floating(std::nan("")), "floating point `NaN`"},
      {Value::string("ab"), "string \"ab\""},
      {Value::string("q\"b\\s\nn\tt\rr\x01\x7f" + std::string(1, '\0') + "\xc3\xa9"),
       "string \"q\\\"b\\\\s\\nn\\tt\\rr\\u{1}\\u{7f}\\0\xc3\xa9\""},
      {Value::array({}), "sequence"},
      {Value::object({}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.describe(), c.text);
}

// "ok <value>" or the error text.
template <class T>
std::string outcome(std::string_view text) {
  // Parse failures get the prefix "parse: ", so a row that expects a decode error cannot pass on a
  // text that never parsed.
  auto v = codec::parse(text);
  if (!v) return "parse: " + v.error();
  auto r = codec::decode<T>(*v);
  if (!r) return r.error();
  // The branches have to be if constexpr: std::to_string takes no string, optional or vector, so a
  // plain if would not compile for those types.
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *r;
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    return *r ? "ok " + std::to_string(**r) : "ok none";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "ok " + std::to_string(r->size());
  } else {
    return "ok " + std::to_string(*r);
  }
}

TEST(JsonDecode, Scalars) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // A wrong kind is an "invalid type", an integer outside the target's range an "invalid value".
  // Nothing is converted to an integer: 2.0 and "5" are both refused for i32. Integers do decode
  // as double, with rounding: 18446744073709551615 prints as ...616. A bad list element is
  // reported at its own end, column 7 in ["a", 1], not at the end of the list.
  const Case cases[] = {
      {outcome<bool>("true"), "ok 1"},
      {outcome<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {outcome<bool>("\"true\""), "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {outcome<std::string>("\"x\""), "ok x"},
      {outcome<std::string>("null"), "invalid type: null, expected a string at line 1 column 4"},
      {outcome<std::string>("{}"), "invalid type: map, expected a string at line 1 column 2"},
      {outcome<std::int32_t>("-2147483648"), "ok -2147483648"},
      {outcome<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {outcome<std::int32_t>("3000000000"), "invalid value: integer `3000000000`, expected i32 at line 1 column 10"},
      {outcome<std::int32_t>("2.0"), "invalid type: floating point `2.0`, expected i32 at line 1 column 3"},
      {outcome<std::int32_t>("\"5\""), "invalid type: string \"5\", expected i32 at line 1 column 3"},
      {outcome<std::int64_t>("-9223372036854775808"), "ok -9223372036854775808"},
      {outcome<std::int64_t>("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {outcome<std::int64_t>("1e3"), "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {outcome<std::uint32_t>("4294967295"), "ok 4294967295"},
      {outcome<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {outcome<std::uint64_t>("18446744073709551615"), "ok 18446744073709551615"},
      {outcome<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {outcome<double>("5"), "ok 5.000000"},
      {outcome<double>("18446744073709551615"), "ok 18446744073709551616.000000"},
      {outcome<double>("-2.5"), "ok -2.500000"},
      {outcome<double>("\"2.5\""), "invalid type: string \"2.5\", expected f64 at line 1 column 5"},
      {outcome<std::optional<std::int32_t>>("null"), "ok none"},
      {outcome<std::optional<std::int32_t>>("7"), "ok 7"},
      {outcome<std::optional<std::int32_t>>("true"), "invalid type: boolean `true`, expected i32 at line 1 column 4"},
      {outcome<std::vector<std::string>>("[]"), "ok 0"},
      {outcome<std::vector<std::string>>("[\"a\", 1]"), "invalid type: integer `1`, expected a string at line 1 column 7"},
      {outcome<std::vector<std::string>>("\"a\""), "invalid type: string \"a\", expected a sequence at line 1 column 3"},
      {outcome<std::vector<std::string>>("null"), "invalid type: null, expected a sequence at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(JsonDecode, Variants) {
  constexpr std::string_view logic[] = {"and", "or", "always"};
  constexpr std::string_view one[] = {"x"};
  constexpr std::string_view two[] = {"x", "y"};
  struct Case {
    std::string text;
    std::span<const std::string_view> names;
    std::string expected;
  };
  // Success yields the index in the list of names, so "always" is 2. Matching is case-sensitive.
  // The wording of the error depends on how many names there are: none, one, two or more.
  const Case cases[] = {
      {"\"always\"", logic, "ok 2"},
      {"\"AND\"", logic, "unknown variant `AND`, expected one of `and`, `or`, `always` at line 1 column 5"},
      {"\"z\"", one, "unknown variant `z`, expected `x` at line 1 column 3"},
      {"\"z\"", two, "unknown variant `z`, expected `x` or `y` at line 1 column 3"},
      {"\"z\"", {}, "unknown variant `z`, there are no variants at line 1 column 3"},
      {"5", logic, "invalid type: integer `5`, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = codec::decode_variant(*codec::parse(c.text), c.names);
    EXPECT_EQ(r ? "ok " + std::to_string(*r) : r.error(), c.expected) << c.text;
  }
  // The third argument replaces "string or map" in the type error, so a caller can name its own
  // enum.
  auto arg = codec::decode_variant(*codec::parse_args("null"), logic, "enum RuleLogic");
  EXPECT_EQ(arg.error(), "invalid type: null, expected enum RuleLogic");
}

// A small record read the way record families read theirs.
struct Sample {
  std::string name;
  // The initial values are what a record keeps when the text leaves a field out: 0 here, no note,
  // no tags and enabled on.
  std::int32_t sort_order = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool enabled = true;
};

kv::Result<Sample, std::string> read_sample(const Value& v, bool arrays = false) {
  Sample s;
  // The reader is told the fields one by one, and the outcome is known only after finish(), so the
  // sample must not be used before that check. The order of the calls matters as well: it gives
  // each field its place in the array form.
  codec::ObjectReader reader(v, "struct Sample");
  reader.required("name", s.name)
      .optional("sort_order", s.sort_order)
      .optional("note", s.note)
      .optional("tags", s.tags)
      .field(
          "enabled", false,
          [&s](const Value& x) -> codec::DecodeResult {
            // Writes straight into the sample through the captured reference, so the sample has to
            // outlive the reader's use of this function. "active" is a second accepted key for the
            // same field.
            s.enabled = TRY(codec::decode<bool>(x));
            return {};
          },
          {"active"});
  // The array form is opt-in. Without this call a list is refused as the wrong type, which the
  // stored-text table relies on.
  if (arrays) reader.accept_array();
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return s;
}

std::string sample_outcome(const kv::Result<Value, std::string>& v, bool arrays = false) {
  if (!v) return "parse: " + v.error();
  auto s = read_sample(*v, arrays);
  if (!s) return s.error();
  return s->name + "|" + std::to_string(s->sort_order) + "|" + s->note.value_or("-") + "|" +
         std::to_string(s->tags.size()) + "|" + (s->enabled ? "on" : "off");
}

TEST(JsonObjectReader, StoredText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Errors come in the order of the text, not of the reader's calls: a bad sort_order written
  // before a bad name is the one reported. A missing field is placed at the closing brace, a
  // duplicate at the end of the second key. A field and its alias count as duplicates of each
  // other, while repeated unknown keys are ignored. Null is accepted for note, which is an
  // optional, but not for tags.
  const Case cases[] = {
      {"{\"name\":\"a\"}", "a|0|-|0|on"},
      {"{\"tags\":[\"t\"],\"note\":\"n\",\"sort_order\":-1,\"name\":\"a\",\"enabled\":false}", "a|-1|n|1|off"},
      {"{\"name\":\"a\",\"note\":null}", "a|0|-|0|on"},
      {"{\"name\":\"a\",\"active\":false}", "a|0|-|0|off"},
      {"{\"name\":\"a\",\"x\":{\"deep\":[1,{}]},\"x\":1,\"Name\":2}", "a|0|-|0|on"},
      {"{\"sort_order\":1}", "missing field `name` at line 1 column 16"},
      {"{\"Name\":\"a\"}", "missing field `name` at line 1 column 12"},
      {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18"},
      {"{\"name\":\"a\",\"enabled\":true,\"active\":false}", "duplicate field `active` at line 1 column 35"},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"name\":\"a\",\"sort_order\":3.0}", "invalid type: floating point `3.0`, expected i32 at line 1 column 28"},
      {"{\"name\":\"a\",\"tags\":null}", "invalid type: null, expected a sequence at line 1 column 23"},
      {"{\"sort_order\":\"x\",\"name\":1}", "invalid type: string \"x\", expected i32 at line 1 column 17"},
      {"[\"a\"]", "invalid type: sequence, expected struct Sample at line 1 column 5"},
      {"\"a\"", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_outcome(codec::parse(c.text)), c.expected) << c.text;
}

TEST(JsonObjectReader, ArgumentsLetTheLastDuplicateWin) {
  // The same text is a "duplicate field" error when read with codec::parse. Here the two names
  // were merged before the reader saw them, so "b" wins.
  EXPECT_EQ(sample_outcome(codec::parse_args("{\"name\":\"a\",\"name\":\"b\"}")), "b|0|-|0|on");
  EXPECT_EQ(sample_outcome(codec::parse_args("{}")), "missing field `name`");
  EXPECT_EQ(sample_outcome(codec::parse_args("5")), "invalid type: integer `5`, expected struct Sample");
}

TEST(JsonObjectReader, ArrayForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Elements are matched by position: name, sort_order, note, tags, enabled. The last two may be
  // left off, so three elements are enough and two are not. A sixth element is an error. Elements
  // are decoded before the length is judged, so [1] reports the wrong type of its first element
  // and not a length of 1.
  const Case cases[] = {
      {"[\"a\",2,\"n\",[\"t\"],false]", "a|2|n|1|off"},
      {"[\"a\",2,null]", "a|2|-|0|on"},
      {"[\"a\",2]", "invalid length 2, expected struct Sample with 5 elements"},
      {"[]", "invalid length 0, expected struct Sample with 5 elements"},
      {"[\"a\",2,null,[],true,0]", "invalid length 6, expected fewer elements in array"},
      {"[1]", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_outcome(codec::parse_args(c.text), true), c.expected) << c.text;
}

TEST(JsonDump, HouseForm) {
  struct Case {
    Json value;
    std::string text;
  };
  // "b" is set before "a" to show that objects are written in insertion order, not sorted.
  Json ordered = Json::object();
  ordered["b"] = 1;
  ordered["a"] = Json::array({1, Json::object(), nullptr});
  // The slash, byte 0x7f and non-ASCII letters are written raw, while control characters below
  // 0x20 are escaped. A byte that is not valid UTF-8 becomes U+FFFD instead of failing the dump.
  // That literal is split because "b" would otherwise be read as part of the hex escape. Whole
  // doubles keep ".0", and NaN and infinity become null, as JSON has no form for them.
  const Case cases[] = {
      {Json("\b\t\n\f\r\x01\x1f\x7f\"\\/\xc3\xa9"), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\\"\\\\/\xc3\xa9\""},
      {Json("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\""},
      {Json(500.0), "500.0"},
      {Json(0.1), "0.1"},
      {Json(-0.0), "-0.0"},
      {Json(2.5e-8), "2.5e-08"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {ordered, "{\"b\":1,\"a\":[1,{},null]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::dump(c.value), c.text);
}

TEST(JsonDump, ParsedTextWritesBackByteForByte) {
  const char* texts[] = {
      "{\"logic\":\"always\",\"clauses\":[]}",
      "{\"z\":500.0,\"a\":[1,-2,2.5,true,null,\"\\u0001\xc3\xa9\"],\"m\":{}}",
      "18446744073709551615",
  };
  for (const char* t : texts) EXPECT_EQ(codec::dump(parse_ok(t).to_json()), t);
  // The C++ type decides the form, not the source text: 500 read as a double is written as 500.0.
  EXPECT_EQ(codec::dump(Json(*codec::decode<double>(parse_ok("500")))), "500.0");
}

}  // namespace

#include <malloc.h>

namespace {

// Command arguments keep integer arrays packed; every reader still sees the same values.
TEST(JsonArgs, IntegerArraysArePackedAndDecodeAsBefore) {
  struct Case {
    std::string text;
    // At most one of the two is set. Integers that are all from 0 to 255 pack as bytes, and one
    // value outside that range (300 or -2) turns the whole array into packed integers. An empty
    // array, or one with any other element, stays unpacked.
    bool bytes, integers;
    std::string as_json;
  } cases[] = {
      {"[0,1,255]", true, false, "[0,1,255]"},
      {"[1,300,-2]", false, true, "[1,300,-2]"},
      {"[1,2.5]", false, false, "[1,2.5]"},
      {"[1,\"x\",2]", false, false, "[1,\"x\",2]"},
      {"[]", false, false, "[]"},
      {"[[1,2],[3]]", false, false, "[[1,2],[3]]"},
  };
  for (const auto& c : cases) {
    auto v = codec::parse_args(c.text);
    // Ends the test on a failed parse, as the checks below dereference the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->is_packed_bytes(), c.bytes) << c.text;
    EXPECT_EQ(v->is_packed_integers(), c.integers) << c.text;
    EXPECT_EQ(codec::dump(v->to_json()), c.as_json) << c.text;
    // The size has to be right for packed arrays too, and items() must still give one element per
    // number.
    EXPECT_EQ(v->size(), v->items().size()) << c.text;
  }
  // The first-level array of [[1,2],[3]] holds packed inner arrays.
  EXPECT_TRUE(codec::parse_args("[[1,2],[3]]")->items()[0].is_packed_bytes());

  struct Bytes {
    std::string text;
    std::string result;  // "ok:<count>" or the error
  } bytes_cases[] = {
      {"[0,128,255]", "ok:3"},
      {"[]", "ok:0"},
      {"[1,256]", "invalid value: integer `256`, expected u8"},
      {"[1,-1]", "invalid value: integer `-1`, expected u8"},
      {"[1,\"2\"]", "invalid type: string \"2\", expected u8"},
      {"\"abc\"", "invalid type: string \"abc\", expected a sequence"},
  };
  for (const auto& c : bytes_cases) {
    // The rows reach the decoder in different forms: [0,128,255] as packed bytes, [1,256] as
    // packed integers, [1,"2"] as ordinary values. The error has to name the offending element in
    // each of them.
    auto r = codec::decode<std::vector<std::uint8_t>>(*codec::parse_args(c.text));
    EXPECT_EQ(r ? "ok:" + std::to_string(r->size()) : r.error(), c.result) << c.text;
  }
  auto ids = codec::decode<std::vector<std::int64_t>>(*codec::parse_args("[5,70000,-3]"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{5, 70000, -3}));
  // 4000000000 fits the packed form but not i32, so the range check has to happen at decoding and
  // not only at packing.
  auto small = codec::decode<std::vector<std::int32_t>>(*codec::parse_args("[1,4000000000]"));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "invalid value: integer `4000000000`, expected i32");
}

TEST(JsonArgs, TheTreeValueCountIsCapped) {
  std::string many = "[";
  // The loop runs to the limit inclusive and so writes one object more than is allowed. Empty
  // objects are used because they cannot be packed, so each one counts.
  for (std::size_t i = 0; i <= codec::kMaxArgumentValues; ++i) many += i ? ",{}" : "{}";
  many += "]";
  auto r = codec::parse_args(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too many values (more than 1000000)");
  // Packed numbers do not count.
  std::string numbers = "[";
  // Twice the limit plus one, yet accepted: a packed array of numbers is not charged per element.
  // Large byte arrays depend on this.
  for (std::size_t i = 0; i <= 2 * codec::kMaxArgumentValues; ++i) numbers += i ? ",7" : "7";
  numbers += "]";
  EXPECT_TRUE(codec::parse_args(numbers));
}

// A 10 MB file sent as a JSON array of numbers costs far less than three times its text.
TEST(JsonArgs, ATenMegabyteByteArrayStaysCompact) {
  std::string text = "{\"path\":\"a.bin\",\"data\":[";
  // A fixed seed gives the same text on each run. The multiplication wraps modulo 2^32, which is
  // well defined for unsigned integers.
  std::uint32_t x = 1;
  std::size_t count = 0;
  while (text.size() < 10 * 1024 * 1024) {
    x = x * 1103515245u + 12345u;
    if (count++) text += ',';
    // Takes bits 16 to 23, a number from 0 to 255, so the array qualifies for packing as bytes.
    // One to three digits and a comma make about 3.6 characters per number, or some 2.9 million
    // numbers, well over the cap on unpacked values.
    text += std::to_string((x >> 16) & 0xFF);
  }
  text += "]}";
  // Both figures are needed: glibc serves large blocks by mmap and counts them in hblkhd, not in
  // uordblks, so a big buffer could be missed otherwise.
  auto in_use = [] {
    auto m = mallinfo2();
    return m.uordblks + m.hblkhd;  // arenas and mapped blocks
  };
  // Taken once the text is built, so the text's own memory is not part of the difference.
  const auto before = in_use();
  auto args = codec::parse_args(text);
  ASSERT_TRUE(args) << args.error();
  auto bytes = codec::decode<std::vector<std::uint8_t>>(*args->find("data"));
  ASSERT_TRUE(bytes) << bytes.error();
  // Measured while the parsed arguments and the decoded bytes are both alive, so the limit covers
  // the two together. Three times the text is about 31 MB, or between ten and eleven bytes per
  // number.
  const auto after = in_use();
  EXPECT_EQ(bytes->size(), count);
  EXPECT_LT(after - before, 3 * text.size()) << "parsed arguments and bytes use " << (after - before) << " bytes";
}

}  // namespace
