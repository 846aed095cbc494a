/*
 * Creates Value nodes, reads them back, converts them to Json and words them for error messages.
 * An array has two forms: a vector of Values in items_, or packed numbers held as raw bytes in s_,
 * with packing_ telling which. size(), items() and to_json() hide that difference, while
 * packed_bytes() and packed_integer() expose the packed data directly. The decoder's type errors
 * use describe(), whose helpers render floats and strings.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "codec/json.h"

namespace codec {
namespace {

using Kind = Value::Kind;

// ---- Describing -------------------------------------------------------------------------

// Rust's Display of an f64: shortest round trip, never an exponent, ".0" when whole.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation of a double needs at most a few hundred characters, roughly 310 for the largest
  // and 330 for the tiniest, so 512 is enough.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(d);
  std::string s(buf, r.ptr);
  // A whole number comes out without a point: 3 becomes "3.0", and 1e21 is written as 1 with 21
  // zeros and ".0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Decodes one UTF-8 sequence at `i`; nullopt (and one byte) when it is malformed.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length; 0 marks a stray continuation byte or an
  // invalid lead. The caller must ensure i < s.size().
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Each failure moves on by one byte only, so decoding can pick up again at a valid sequence
    // right behind the bad byte.
    ++i;
    return std::nullopt;
  }
  // Keeps the payload bits of the lead byte; each continuation byte adds six more. For C3 A9 that
  // is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by len. It rejects overlong forms: C0 80
  // decodes to 0, which is below 0x80. Surrogates and values above 0x10FFFF are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

// Rejects control characters, the soft hyphen, and zero-width, separator and direction marks,
// which would be invisible or reorder a message.
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064)) return false;
  return cp != 0xFEFF;
}

// Rust's Debug of a str: quoted, with \" \\ \n \r \t \0 and \u{..} for what does not print.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    auto cp = next_code_point(s, i);
    if (!cp) {
      // Every malformed byte becomes one U+FFFD, so the output stays valid UTF-8.
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (*cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (printable(*cp)) {
          out.append(s.substr(start, i - start));
        } else {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(*cp), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// ---- Value ------------------------------------------------------------------------------

Value Value::null(Pos end) {
  // kind_ is left at its default, so a default-constructed Value has to be a null.
  Value v;
  v.end_ = end;
  return v;
}

Value Value::boolean(bool b, Pos end) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  v.end_ = end;
  return v;
}

Value Value::integer(std::int64_t i, Pos end) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  v.end_ = end;
  return v;
}

Value Value::unsigned_integer(std::uint64_t u, Pos end) {
  Value v;
  v.kind_ = Kind::UInt;
  v.u_ = u;
  v.end_ = end;
  return v;
}

Value Value::floating(double d, Pos end) {
  Value v;
  v.kind_ = Kind::Float;
  v.d_ = d;
  v.end_ = end;
  return v;
}

Value Value::string(std::string s, Pos end) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  v.end_ = end;
  return v;
}

Value Value::array(std::vector<Value> items, Pos end) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  v.end_ = end;
  return v;
}

Value Value::object(std::vector<Member> members, Pos end) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  v.end_ = end;
  return v;
}

// The kind is Array although the data sits in s_, one byte per element; code that reads items_
// directly must check packing_ first.
Value Value::packed_bytes(std::string bytes, Pos end) {
  Value v;
  v.kind_ = Kind::Array;
  v.packing_ = Packing::Bytes;
  v.s_ = std::move(bytes);
  v.end_ = end;
  return v;
}

// Expects int64s in the machine's own byte order, eight bytes each, as packed_integer copies them
// back unchanged.
Value Value::packed_integers(std::string raw_int64s, Pos end) {
  Value v;
  v.kind_ = Kind::Array;
  v.packing_ = Packing::Integers;
  v.s_ = std::move(raw_int64s);
  v.end_ = end;
  return v;
}

// Packing is tested first because items_ may still be empty for a packed array. 24 raw bytes in
// Integers form count as 3 elements. Scalars, strings included, give 0.
std::size_t Value::size() const {
  switch (packing_) {
    case Packing::Bytes: return s_.size();
    case Packing::Integers: return s_.size() / sizeof(std::int64_t);
    case Packing::None: break;
  }
  if (kind_ == Kind::Array) return items_.size();
  if (kind_ == Kind::Object) return members_.size();
  return 0;
}

// The span borrows from s_ and must not outlive this Value. An empty span can mean either another
// form or an empty array.
std::span<const std::uint8_t> Value::packed_bytes() const {
  if (packing_ != Packing::Bytes) return {};
  return {reinterpret_cast<const std::uint8_t*>(s_.data()), s_.size()};
}

// Meant for packed arrays only, with i below size(); nothing is checked here. The unsigned char
// cast keeps 200 from turning into -56 where char is signed, and memcpy avoids relying on the
// alignment of the string's buffer.
std::int64_t Value::packed_integer(std::size_t i) const {
  if (packing_ == Packing::Bytes) return static_cast<unsigned char>(s_[i]);
  std::int64_t out = 0;
  std::memcpy(&out, s_.data() + i * sizeof out, sizeof out);
  return out;
}

const std::vector<Value>& Value::items() const {
  if (packing_ == Packing::None) return items_;
  // Built once, under one lock for every packed array (a rare, slow path).
  static std::mutex m;
  std::lock_guard l(m);
  // Unequal sizes mean the list is not built yet, or that an exception cut an earlier build short;
  // clearing first makes a retry start clean. Once complete, the vector is not touched here again,
  // so returned references stay usable after the lock is released.
  if (items_.size() != size()) {
    items_.clear();
    items_.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) items_.push_back(Value::integer(packed_integer(i)));
  }
  return items_;
}

// Non-numbers give 0, which looks like a real zero, so check the kind first.
double Value::as_double() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::UInt: return static_cast<double>(u_);
    case Kind::Float: return d_;
    default: return 0;
  }
}

// Searches from the back so that a repeated key yields its last value, in agreement with to_json.
// The pointer refers into members_; a Value that is no object has none and gives nullptr.
const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Json Value::to_json() const {
  switch (kind_) {
    case Kind::Null: return Json(nullptr);
    case Kind::Bool: return Json(b_);
    case Kind::Int: return Json(i_);
    case Kind::UInt: return Json(u_);
    case Kind::Float: return Json(d_);
    case Kind::String: return Json(s_);
    case Kind::Array: {
      Json out = Json::array();
      if (packing_ != Packing::None) {
        // Reads the packed data directly, so converting does not also fill items_.
        for (std::size_t i = 0; i < size(); ++i) out.push_back(packed_integer(i));
        return out;
      }
      for (const auto& item : items_) out.push_back(item.to_json());
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      for (const auto& m : members_) out[m.key] = m.value.to_json();  // a repeated key keeps its place, last value
      return out;
    }
  }
  return Json(nullptr);
}

// Strings are quoted in full, however long, while arrays and objects are named by kind only,
// without their contents.
std::string Value::describe() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return b_ ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(i_) + "`";
    case Kind::UInt: return "integer `" + std::to_string(u_) + "`";
    case Kind::Float: return "floating point `" + float_text(d_) + "`";
    case Kind::String: return "string " + debug_quoted(s_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace codec
