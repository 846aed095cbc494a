/*
 * Turns a parsed Value into typed C++ results, or into an error text that ends with the value's
 * position when one was recorded. The Decode specializations check the kind first and, for
 * integers, the range; decode_variant maps a string to its index in a list of names. ObjectReader
 * works in two stages: add registers fields with their handlers, then finish walks the object or
 * array and passes each matched value to its handler. Except for missing fields and wrong array
 * lengths, which name the container, errors carry the position of the offending value or key.
 */
#include <algorithm>
#include <exception>
#include <new>

#include "codec/json.h"
#include "codec/json_detail.h"

namespace codec {
namespace detail {

std::string position_suffix(Pos p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Running out of memory gets a fixed text; other exceptions keep their own what() behind a prefix.
std::string exception_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory while reading JSON";
  return std::string("JSON error: ") + e.what();
}

}  // namespace detail

namespace {

using Kind = Value::Kind;
using detail::exception_text;
using detail::position_suffix;

std::string with_pos(Pos p, std::string message) {
  if (p.line != 0) message += position_suffix(p);
  return message;
}

// std::in_range compares by mathematical value, so a sign change cannot slip through: -1 read as
// u32 is refused rather than wrapped, and 300 read as u8 gives "invalid value: integer `300`,
// expected u8". A float is refused as a wrong type even when it is whole, such as 1.0.
template <class I>
kv::Result<I, std::string> integer_from(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::Int:
      if (std::in_range<I>(v.as_int())) return static_cast<I>(v.as_int());
      return std::unexpected(
          error_at(v, "invalid value: integer `" + std::to_string(v.as_int()) + "`, expected " + std::string(name)));
    case Kind::UInt:
      if (std::in_range<I>(v.as_uint())) return static_cast<I>(v.as_uint());
      return std::unexpected(
          error_at(v, "invalid value: integer `" + std::to_string(v.as_uint()) + "`, expected " + std::string(name)));
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

}  // namespace

// ---- Decoding ---------------------------------------------------------------------------

std::string error_at(const Value& at, std::string message) { return with_pos(at.end(), std::move(message)); }

std::string invalid_type(const Value& found, std::string_view expecting) {
  return error_at(found, "invalid type: " + found.describe() + ", expected " + std::string(expecting));
}

kv::Result<bool, std::string> Decode<bool>::from(const Value& v) {
  if (v.kind() != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

kv::Result<std::string, std::string> Decode<std::string>::from(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

kv::Result<std::int32_t, std::string> Decode<std::int32_t>::from(const Value& v) {
  return integer_from<std::int32_t>(v, "i32");
}

kv::Result<std::int64_t, std::string> Decode<std::int64_t>::from(const Value& v) {
  return integer_from<std::int64_t>(v, "i64");
}

kv::Result<std::uint32_t, std::string> Decode<std::uint32_t>::from(const Value& v) {
  return integer_from<std::uint32_t>(v, "u32");
}

kv::Result<std::uint64_t, std::string> Decode<std::uint64_t>::from(const Value& v) {
  return integer_from<std::uint64_t>(v, "u64");
}

kv::Result<std::uint8_t, std::string> Decode<std::uint8_t>::from(const Value& v) {
  return integer_from<std::uint8_t>(v, "u8");
}

kv::Result<std::vector<std::uint8_t>, std::string> Decode<std::vector<std::uint8_t>>::from(const Value& v) {
  try {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    // Packed bytes are already within 0 to 255, so they are copied in one go with no check per
    // element.
    if (v.is_packed_bytes()) {
      auto bytes = v.packed_bytes();
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    // Reading through packed_integer avoids items(), which would take a lock and build a Value for
    // every element. The first element outside 0 to 255 ends the decoding with its error.
    if (v.is_packed_integers()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        auto r = Decode<std::uint8_t>::from(Value::integer(v.packed_integer(i)));
        if (!r) return std::unexpected(std::move(r).error());
        out.push_back(*r);
      }
      return out;
    }
    for (const auto& item : v.items()) {
      auto r = Decode<std::uint8_t>::from(item);
      if (!r) return std::unexpected(std::move(r).error());
      out.push_back(*r);
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  }
}

// An integer that passes is_number is converted by as_double, so magnitudes above 2^53 may be
// rounded.
kv::Result<double, std::string> Decode<double>::from(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}

// Returns the index of the first equal name, so the order of names must match what the caller does
// with the index. With names a, b and c, the string x gives "unknown variant `x`, expected one of
// `a`, `b`, `c`".
kv::Result<std::size_t, std::string> decode_variant(const Value& v, std::span<const std::string_view> names,
                                                    std::string_view expecting) {
  try {
    if (!v.is_string()) return std::unexpected(invalid_type(v, expecting));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == v.as_string()) return i;
    std::string message = "unknown variant `" + v.as_string() + "`, ";
    if (names.empty()) {
      message += "there are no variants";
    } else if (names.size() == 1) {
      message += "expected `" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
      message += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
      message += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) message += ", ";
        message += "`" + std::string(names[i]) + "`";
      }
    }
    return std::unexpected(error_at(v, std::move(message)));
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  }
}

// ---- ObjectReader -----------------------------------------------------------------------

ObjectReader::ObjectReader(const Value& v, std::string expecting) : value_(v), expecting_(std::move(expecting)) {}

// The order of add calls matters: a spec's index is also the array position that finish_array
// reads for it. Returning *this lets calls be chained.
ObjectReader& ObjectReader::add(std::string_view key, bool required, bool array_default, Handler handler,
                                std::vector<std::string_view> aliases) {
  Spec spec{std::string(key), {}, required, array_default, std::move(handler)};
  for (auto alias : aliases) spec.aliases.emplace_back(alias);
  specs_.push_back(std::move(spec));
  return *this;
}

// Arrays are taken only when accept_array_ is set. Exceptions, including those thrown by handlers,
// become error texts here, but whatever earlier handlers stored stays in place, so a failed result
// may leave targets partly filled.
DecodeResult ObjectReader::finish() {
  try {
    if (value_.is_object()) return finish_object();
    if (accept_array_ && value_.is_array()) return finish_array();
    return std::unexpected(invalid_type(value_, expecting_));
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  } catch (...) {
    return std::unexpected(std::string("JSON error"));
  }
}

DecodeResult ObjectReader::finish_object() {
  // Runs parallel to specs_; it detects repeats during the walk and missing fields after it.
  std::vector<bool> seen(specs_.size(), false);
  for (const auto& member : value_.members()) {
    auto spec = std::find_if(specs_.begin(), specs_.end(), [&](const Spec& s) {
      return s.key == member.key || std::find(s.aliases.begin(), s.aliases.end(), member.key) != s.aliases.end();
    });
    // Unknown members are skipped without an error.
    if (spec == specs_.end()) continue;
    const auto index = static_cast<std::size_t>(spec - specs_.begin());
    // A key and its aliases share one index, so an object holding both the key and an alias counts
    // as a duplicate.
    if (seen[index]) {
      // Prefers the end of the repeated key and falls back to the end of its value.
      const Pos at = member.key_end.line != 0 ? member.key_end : member.value.end();
      return std::unexpected(with_pos(at, "duplicate field `" + member.key + "`"));
    }
    seen[index] = true;
    // Handlers run in the order of the members, not of the specs, and before the check for missing
    // fields, so a bad value is reported ahead of an absent one.
    if (auto r = spec->handler(member.value); !r) return r;
  }
  for (std::size_t i = 0; i < specs_.size(); ++i)
    if (specs_[i].required && !seen[i]) return std::unexpected(error_at(value_, "missing field `" + specs_[i].key + "`"));
  return {};
}

// Matches elements to specs by position and ignores keys, aliases and the required flag. Only
// array_default lets an element be absent, and its handler is then not called. With three specs,
// no defaults and two elements, i reaches 2 and the error says "invalid length 2, expected ...
// with 3 elements".
DecodeResult ObjectReader::finish_array() {
  const auto& items = value_.items();
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (i < items.size()) {
      if (auto r = specs_[i].handler(items[i]); !r) return r;
    } else if (!specs_[i].array_default) {
      const std::size_t n = specs_.size();
      return std::unexpected(error_at(value_, "invalid length " + std::to_string(i) + ", expected " + expecting_ +
                                                  " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
    }
  }
  // Surplus elements are found only after all handlers have run: four elements for three specs
  // give "invalid length 4".
  if (items.size() > specs_.size())
    return std::unexpected(
        error_at(value_, "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array"));
  return {};
}

}  // namespace codec
