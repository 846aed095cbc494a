// The JSON rules every record follows. Writing: `Json` keeps keys in insertion order and
// `dump` writes compact UTF-8 with shortest round-trip doubles. Reading: `parse` builds a
// `Value` tree (with the position where reading of each value stopped), and `decode<T>`
// reads it strictly, with error texts in one fixed style. Pure functions; thread-safe.
//
// Large number arrays: command arguments (`parse_args`) keep an array of integers packed, one
// byte per element when every one is 0-255 (a file's bytes) and eight otherwise, instead of a
// tree node per number. A command takes such an argument cheaply as
// `TRY(in.arg<std::vector<std::uint8_t>>("data"))`: one copy of the packed bytes, each range
// checked once; `std::vector<std::int64_t>` works the same for id lists. `items()` on a packed
// array builds the nodes on first use, so prefer `size()` and decode<> for large ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace codec {

using Json = nlohmann::ordered_json;

// Compact text: no blanks, keys in insertion order, non-ASCII as UTF-8, only the quote, the
// backslash and control characters escaped, doubles shortest with ".0" when whole, NaN/inf as null.
// Invalid UTF-8 in a text is replaced, never thrown.
std::string dump(const Json& value);

// The same text dump() writes for a JSON array of these bytes as numbers ("[0,255,7]"),
// written straight from the bytes without a tree.
std::string byte_array_text(std::span<const std::uint8_t> bytes);

// Where reading of a value stopped, counted from 1. Line 0 means "no position" (command
// arguments carry none).
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A parsed JSON value. Objects keep their members in text order; with Duplicates::Keep a
// repeated key stays repeated, so a record decoder can refuse it. The parser gives Int to every
// integer that fits int64 and UInt only to larger ones.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  struct Member;

  Value() = default;
  static Value null(Pos end = {});
  static Value boolean(bool b, Pos end = {});
  static Value integer(std::int64_t i, Pos end = {});
  static Value unsigned_integer(std::uint64_t u, Pos end = {});
  static Value floating(double d, Pos end = {});
  static Value string(std::string s, Pos end = {});
  static Value array(std::vector<Value> items, Pos end = {});
  static Value object(std::vector<Member> members, Pos end = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Float; }

  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }
  std::uint64_t as_uint() const { return u_; }
  double as_double() const;  // any number kind
  const std::string& as_string() const { return s_; }
  // The elements; a packed array builds them on first call (costly for large ones).
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const { return members_; }
  // Element count of an array (packed or not), member count of an object, else 0.
  std::size_t size() const;
  // Packed integer arrays (see the top of this file): all elements 0-255, or any int64.
  bool is_packed_bytes() const { return packing_ == Packing::Bytes; }
  bool is_packed_integers() const { return packing_ == Packing::Integers; }
  // The elements of a packed byte array.
  std::span<const std::uint8_t> packed_bytes() const;
  // Element i of a packed integer array (either kind).
  std::int64_t packed_integer(std::size_t i) const;
  static Value packed_bytes(std::string bytes, Pos end = {});
  static Value packed_integers(std::string raw_int64s, Pos end = {});

  // The last member with this key, or null when there is none (or this is no object).
  const Value* find(std::string_view key) const;

  Pos end() const { return end_; }

  // The same value as writer JSON (for members that carry free JSON).
  Json to_json() const;
  // Serde-style description of what was found: "null", "boolean `true`", "integer `5`",
  // "floating point `2.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

 private:
  enum class Packing : std::uint8_t { None, Bytes, Integers };
  Kind kind_ = Kind::Null;
  Packing packing_ = Packing::None;  // packed elements live in s_
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  mutable std::vector<Value> items_;  // of a packed array: filled on first items()
  std::vector<Member> members_;
  Pos end_;
};

struct Value::Member {
  std::string key;
  Value value;
  Pos key_end = {};  // just after the key's closing quote
};

enum class Duplicates { LastWins, Keep };

struct ParseOptions {
  Duplicates duplicates = Duplicates::Keep;
  bool positions = true;        // record where each value ends, and end error texts with it
  std::size_t max_depth = 128;  // arrays and objects nested deeper fail
  bool pack_numbers = false;    // keep integer arrays packed (needs positions off)
  std::size_t max_values = 0;   // more tree values than this fail ("too many values"); 0: no cap
};

// The cap on tree values of command arguments; packed numbers do not count.
inline constexpr std::size_t kMaxArgumentValues = 1'000'000;

// One JSON value with optional white space around it. Failures: "EOF while parsing a value",
// "trailing characters", "recursion limit exceeded", or the reader's own text, each followed by
// " at line L column C" when positions are on.
kv::Result<Value, std::string> parse(std::string_view text, ParseOptions options = {});

// Command arguments: last duplicate wins, no positions, integer arrays packed, at most
// kMaxArgumentValues tree values.
kv::Result<Value, std::string> parse_args(std::string_view text);

using DecodeResult = kv::Result<void, std::string>;

// `message` followed by " at line L column C" when `at` carries a position.
std::string error_at(const Value& at, std::string message);
// "invalid type: {found}, expected {expecting}", positioned at `found`.
std::string invalid_type(const Value& found, std::string_view expecting);

// Decoders. Specialise Decode<T> with `static kv::Result<T, std::string> from(const Value&)`.
template <class T>
struct Decode;

template <class T>
kv::Result<T, std::string> decode(const Value& v) {
  return Decode<T>::from(v);
}

template <> struct Decode<bool> { static kv::Result<bool, std::string> from(const Value& v); };
template <> struct Decode<std::string> { static kv::Result<std::string, std::string> from(const Value& v); };
template <> struct Decode<std::int32_t> { static kv::Result<std::int32_t, std::string> from(const Value& v); };
template <> struct Decode<std::int64_t> { static kv::Result<std::int64_t, std::string> from(const Value& v); };
template <> struct Decode<std::uint32_t> { static kv::Result<std::uint32_t, std::string> from(const Value& v); };
template <> struct Decode<std::uint64_t> { static kv::Result<std::uint64_t, std::string> from(const Value& v); };
template <> struct Decode<std::uint8_t> { static kv::Result<std::uint8_t, std::string> from(const Value& v); };
template <> struct Decode<double> { static kv::Result<double, std::string> from(const Value& v); };
template <> struct Decode<Value> { static kv::Result<Value, std::string> from(const Value& v) { return v; } };
template <> struct Decode<Json> { static kv::Result<Json, std::string> from(const Value& v) { return v.to_json(); } };

template <class T>
struct Decode<std::optional<T>> {
  static kv::Result<std::optional<T>, std::string> from(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decode<T>::from(v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static kv::Result<std::vector<T>, std::string> from(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    if (v.is_packed_bytes() || v.is_packed_integers()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        auto r = Decode<T>::from(Value::integer(v.packed_integer(i)));
        if (!r) return std::unexpected(std::move(r).error());
        out.push_back(std::move(*r));
      }
      return out;
    }
    for (const auto& item : v.items()) {
      auto r = Decode<T>::from(item);
      if (!r) return std::unexpected(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Bytes (file content): a packed byte array is copied in one go.
template <>
struct Decode<std::vector<std::uint8_t>> {
  static kv::Result<std::vector<std::uint8_t>, std::string> from(const Value& v);
};

// An enumeration text: the index of `text` among `names`, exact match. Another text gives
// "unknown variant `x`, expected one of `a`, `b`"; a non-string gives invalid type with `expecting`.
kv::Result<std::size_t, std::string> decode_variant(const Value& v, std::span<const std::string_view> names,
                                                    std::string_view expecting = "string or map");

// Reads one JSON object into a record: members in text order, unknown keys skipped, a member
// given twice refused ("duplicate field `k`"), missing required members reported after the
// object ("missing field `k`"). A non-object gives invalid type with `expecting` ("struct X").
class ObjectReader {
 public:
  using Handler = std::function<DecodeResult(const Value&)>;

  ObjectReader(const Value& v, std::string expecting);

  // Present key: decoded into `out` (null only where T is std::optional). Missing: error.
  template <class T>
  ObjectReader& required(std::string_view key, T& out) {
    return add(key, true, false, assign(out), {});
  }
  // Present key: decoded into `out`. Missing: `out` keeps its default.
  template <class T>
  ObjectReader& optional(std::string_view key, T& out) {
    return add(key, false, !is_std_optional<T>::value, assign(out), {});
  }
  // A member with a hand-written reader. `aliases` are other keys for the same member. In the
  // array form a missing optional one keeps its default.
  ObjectReader& field(std::string_view key, bool required, Handler handler,
                      std::vector<std::string_view> aliases = {}) {
    return add(key, required, !required, std::move(handler), std::move(aliases));
  }

  // Also take a JSON array that lists the member values by position, in declaration order. A
  // position past the end takes the default where `optional` was given a non-std::optional
  // target and is "invalid length" otherwise; surplus values are "invalid length" as well.
  ObjectReader& accept_array() {
    accept_array_ = true;
    return *this;
  }

  DecodeResult finish();

 private:
  template <class T>
  struct is_std_optional : std::false_type {};
  template <class T>
  struct is_std_optional<std::optional<T>> : std::true_type {};

  ObjectReader& add(std::string_view key, bool required, bool array_default, Handler handler,
                    std::vector<std::string_view> aliases);
  DecodeResult finish_object();
  DecodeResult finish_array();

  template <class T>
  static Handler assign(T& out) {
    return [&out](const Value& v) -> DecodeResult {
      auto r = Decode<T>::from(v);
      if (!r) return std::unexpected(std::move(r).error());
      out = std::move(*r);
      return {};
    };
  }

  struct Spec {
    std::string key;
    std::vector<std::string> aliases;
    bool required;
    bool array_default;  // array form: a missing position keeps the default
    Handler handler;
  };
  const Value& value_;
  std::string expecting_;
  std::vector<Spec> specs_;
  bool accept_array_ = false;
};

// Optional value as JSON: null when absent.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace codec
