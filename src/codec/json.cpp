/*
 * Turns JSON text into a Value tree and typed results, and writes JSON text. parse feeds the input
 * through a TapeIterator to nlohmann's SAX reader, whose events make Builder push and pop one
 * Frame per open array or object; the shared Tape tells Builder where a value ended. Builder words
 * the syntax errors itself, and parse checks for text left behind the root. Decode, decode_variant
 * and ObjectReader then work on the finished Value and add its stored end position to their
 * messages. Integer arrays may stay packed in a string, so code that walks arrays has to handle
 * both forms.
 */
#include "codec/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>

namespace codec {
namespace {

using Kind = Value::Kind;

std::string position_suffix(Pos p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

std::string with_pos(Pos p, std::string message) {
  if (p.line != 0) message += position_suffix(p);
  return message;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- Reading ----------------------------------------------------------------------------

// How far the reader has pulled the text, and whether it has tried to read past its end.
struct Tape {
  const char* begin = nullptr;
  // One past the last character taken, so consumed() is also the offset just behind it.
  const char* pos = nullptr;
  // Stays true once set. number_end uses it to tell whether a character behind the number was
  // taken.
  bool hit_end = false;

  std::size_t consumed() const { return static_cast<std::size_t>(pos - begin); }
};

// Input iterator over the text that reports each step to its Tape. The reader compares with
// the end before every character, so an equal compare is a read past the end.
class TapeIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TapeIterator() = default;
  TapeIterator(Tape* tape, const char* p) : tape_(tape), p_(p) {}

  reference operator*() const { return *p_; }
  // Copies of the iterator share one Tape through the pointer, so progress is recorded whichever
  // copy the reader advances.
  TapeIterator& operator++() {
    ++p_;
    tape_->pos = p_;
    return *this;
  }
  TapeIterator operator++(int) {
    TapeIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TapeIterator& a, const TapeIterator& b) {
    if (a.p_ != b.p_) return false;
    // A default-constructed iterator has no tape to report to.
    if (a.tape_ != nullptr) a.tape_->hit_end = true;
    return true;
  }

 private:
  Tape* tape_ = nullptr;
  const char* p_ = nullptr;
};

// Line and column of byte offsets, for offsets that mostly grow.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  Pos at(std::size_t offset) {
    offset = std::min(offset, text_.size());
    // An earlier offset restarts the count from the top: the answer is right, but the text is
    // scanned again.
    if (offset < offset_) {
      offset_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; offset_ < offset; ++offset_) {
      if (text_[offset_] == '\n') {
        ++line_;
        line_start_ = offset_ + 1;
      }
    }
    return {line_, static_cast<std::uint32_t>(offset - line_start_)};
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

// SAX handler that builds the Value tree and turns reader failures into short texts.
class Builder {
 public:
  // Options and tape are kept by reference and the text as a view, so all three must outlive the
  // builder.
  Builder(std::string_view text, const ParseOptions& options, Tape& tape)
      : text_(text), options_(options), tape_(tape), lines_(text) {}

  bool null() { return put(Value::null(here(tape_.consumed())), tape_.consumed()); }
  bool boolean(bool b) { return put(Value::boolean(b, here(tape_.consumed())), tape_.consumed()); }
  bool number_integer(std::int64_t i) {
    const auto end = number_end();
    return put(Value::integer(i, here(end)), end);
  }
  bool number_unsigned(std::uint64_t u) {
    const auto end = number_end();
    // The reader reports non-negative integers as unsigned. Those that fit are stored as Int, so
    // UInt holds only values from 9223372036854775808 upwards and other code can treat Int as the
    // normal case.
    if (u <= static_cast<std::uint64_t>(INT64_MAX))
      return put(Value::integer(static_cast<std::int64_t>(u), here(end)), end);
    return put(Value::unsigned_integer(u, here(end)), end);
  }
  // Integers too large for 64 bits also arrive here, since the reader falls back to a double for
  // them.
  bool number_float(double d, const std::string& /*raw*/) {
    const auto end = number_end();
    return put(Value::floating(d, here(end)), end);
  }
  bool string(std::string& s) { return put(Value::string(std::move(s), here(tape_.consumed())), tape_.consumed()); }
  bool binary(Json::binary_t& /*unused*/) { return false; }  // the text reader never produces it

  bool start_object(std::size_t /*unknown*/) { return open(false); }
  bool start_array(std::size_t /*unknown*/) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Chooses the member that the next put() on this frame fills; f.slot carries that choice, also
  // across a nested object or array, which has a frame of its own.
  bool key(std::string& k) {
    Frame& f = frames_.back();
    const Pos at = here(tape_.consumed());
    // A repeated key reuses its first place: {"a":1,"b":2,"a":3} gives a = 3, then b = 2. Under
    // the other setting both members are kept, which lets ObjectReader report the duplicate.
    if (options_.duplicates == Duplicates::LastWins) {
      if (auto slot = find_slot(f, k)) {
        f.slot = *slot;
        f.members[*slot].key_end = at;
        return true;
      }
    }
    f.members.push_back(Value::Member{std::move(k), Value(), at});
    f.slot = f.members.size() - 1;
    // Once the index exists it must learn of every new member, or a later repeat would be taken
    // for a new key.
    if (!f.index.empty()) f.index.emplace(f.members.back().key, f.slot);
    return true;
  }

  // `position` counts the characters the reader has taken, the offending one included (and one
  // more when it met the end of the text).
  bool parse_error(std::size_t position, const std::string& /*token_text*/, const Json::exception& ex) {
    fail_at(position, syntax_message(ex, position));
    return false;
  }

  // Failure found after reading (trailing text).
  void fail_at(std::size_t offset, std::string message) {
    error_ = std::move(message);
    if (options_.positions) error_ += position_suffix(lines_.at(offset));
  }

  std::string take_error() { return std::move(error_); }
  Value take_root() { return std::move(root_); }
  std::size_t root_end() const { return root_end_; }

 private:
  // A frame that starts packed moves one way, from Bytes to Integers to None, and never back.
  enum class Packing { None, Bytes, Integers };
  struct Frame {
    bool is_array = false;
    std::size_t values = 0;  // values read so far (arrays and objects)
    Packing packing = Packing::None;  // while every element so far was an integer
    std::string packed;               // those elements: one byte each, or raw int64s
    std::vector<Value> items;
    std::vector<Value::Member> members;
    std::size_t slot = 0;                                // member that takes the next value
    std::unordered_map<std::string, std::size_t> index;  // key -> member, for large objects
  };

  // Smaller objects are searched member by member, which avoids building a hash table for them.
  static constexpr std::size_t kIndexFrom = 16;

  Pos here(std::size_t offset) { return options_.positions ? lines_.at(offset) : Pos{}; }

  // A number is known only after the reader has looked at the character behind it.
  std::size_t number_end() const { return tape_.hit_end ? tape_.consumed() : tape_.consumed() - 1; }

  static std::optional<std::size_t> find_slot(Frame& f, const std::string& k) {
    if (f.members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < f.members.size(); ++i)
        if (f.members[i].key == k) return i;
      return std::nullopt;
    }
    // Built on the first lookup that finds 16 or more members; from then on key() keeps it up to
    // date.
    if (f.index.empty())
      for (std::size_t i = 0; i < f.members.size(); ++i) f.index.emplace(f.members[i].key, i);
    auto it = f.index.find(k);
    if (it == f.index.end()) return std::nullopt;
    return it->second;
  }

  // Appends an integer to a packed frame; false when the frame cannot stay packed.
  static bool pack(Frame& f, const Value& v) {
    // An unsigned value beyond the int64 range is refused here as well, which makes put() unpack
    // the frame.
    if (f.packing == Packing::None || v.kind() != Value::Kind::Int) return false;
    const std::int64_t i = v.as_int();
    if (f.packing == Packing::Bytes && i >= 0 && i <= 255) {
      f.packed.push_back(static_cast<char>(i));
      return true;
    }
    if (f.packing == Packing::Bytes) {
      // The first integer outside 0 to 255 widens what is there. With 1 and 2 packed and 300
      // arriving, two bytes become 16, and the append below makes them 24.
      std::string wide(f.packed.size() * sizeof(std::int64_t), '\0');
      for (std::size_t k = 0; k < f.packed.size(); ++k) {
        // Read as unsigned, since a plain char may be signed and would turn 200 into -56.
        const std::int64_t b = static_cast<unsigned char>(f.packed[k]);
        std::memcpy(wide.data() + k * sizeof b, &b, sizeof b);
      }
      f.packed = std::move(wide);
      f.packing = Packing::Integers;
    }
    f.packed.append(reinterpret_cast<const char*>(&i), sizeof i);
    return true;
  }

  // Turns a packed frame's elements into tree values (an element that is no integer came).
  bool unpack(Frame& f) {
    const bool bytes = f.packing == Packing::Bytes;
    const std::size_t n = bytes ? f.packed.size() : f.packed.size() / sizeof(std::int64_t);
    // Packed elements were not counted when they came, so they are charged now. After 1000 packed
    // integers a string element adds 1000 here and one more in put().
    if (!count_values(n)) return false;
    f.items.reserve(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
      std::int64_t i = 0;
      if (bytes) {
        i = static_cast<unsigned char>(f.packed[k]);
      } else {
        std::memcpy(&i, f.packed.data() + k * sizeof i, sizeof i);
      }
      f.items.push_back(Value::integer(i));
    }
    f.packed = std::string();
    f.packing = Packing::None;
    return true;
  }

  // Adds to a total for the whole text, not for one array. A limit of 0 means none; going over it
  // records the error, and the false result stops the reader.
  bool count_values(std::size_t n) {
    values_ += n;
    if (options_.max_values != 0 && values_ > options_.max_values) {
      fail_at(tape_.consumed(), "too many values (more than " + std::to_string(options_.max_values) + ")");
      return false;
    }
    return true;
  }

  // Every finished value ends up here, containers included once close() has built them. With no
  // open frame it is the root, which is not counted. A packed integer grows the frame's string
  // without adding to values_, so a long array of integers costs a single tree value as long as it
  // stays packed.
  bool put(Value v, std::size_t end_offset) {
    if (frames_.empty()) {
      root_ = std::move(v);
      root_end_ = end_offset;
      return true;
    }
    Frame& f = frames_.back();
    if (f.is_array && pack(f, v)) {
      ++f.values;
      return true;
    }
    // The earlier elements must become items before the new one is appended, or the order would be
    // lost.
    if (f.is_array && f.packing != Packing::None && !unpack(f)) return false;
    if (!count_values(1)) return false;
    if (f.is_array) {
      f.items.push_back(std::move(v));
    } else {
      f.members[f.slot].value = std::move(v);
    }
    ++f.values;
    return true;
  }

  // The new frame counts towards the depth: with a limit of 128, the 128th nested container opens
  // and the 129th fails.
  bool open(bool is_array) {
    if (frames_.size() + 1 > options_.max_depth) {
      fail_at(tape_.consumed(), "recursion limit exceeded");
      return false;
    }
    frames_.emplace_back();
    frames_.back().is_array = is_array;
    // Packed elements have no room for their own end positions, so packing is used only when
    // positions are off. Bytes is the starting guess, and pack() widens it when needed.
    if (is_array && options_.pack_numbers && !options_.positions) frames_.back().packing = Packing::Bytes;
    return true;
  }

  bool close() {
    // The frame is taken off before put() is called, because put() stores into the last frame,
    // which must by then be the parent.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    const std::size_t end = tape_.consumed();
    // An empty array is built as an ordinary one, so arrays the parser leaves packed have at least
    // one element.
    if (f.is_array && f.packing != Packing::None && f.values > 0) {
      Value packed = f.packing == Packing::Bytes ? Value::packed_bytes(std::move(f.packed), here(end))
                                                 : Value::packed_integers(std::move(f.packed), here(end));
      return put(std::move(packed), end);
    }
    if (f.is_array) return put(Value::array(std::move(f.items), here(end)), end);
    return put(Value::object(std::move(f.members), here(end)), end);
  }

  // The reader's failure in the house wording (never its own exception text).
  std::string syntax_message(const Json::exception& ex, std::size_t position) const {
    const std::string_view what = ex.what();
    // The library's id for a number too large for a double, such as 1e999.
    if (ex.id == 406) return "number out of range";
    // Reading past the end counts one extra character: for "[1" the size is 2 and the position is
    // 3.
    const bool at_eof = position > text_.size();
    const char last = position == 0 || at_eof ? '\0' : text_[position - 1];

    const bool ctx_key = contains(what, "while parsing object key");
    const bool ctx_colon = contains(what, "while parsing object separator");
    // The trailing " -" keeps this from matching the key and separator contexts, whose names begin
    // the same way.
    const bool ctx_object = contains(what, "while parsing object -");
    const bool ctx_array = contains(what, "while parsing array");
    const bool ctx_value = !ctx_key && !ctx_colon && !ctx_object && !ctx_array;

    if (contains(what, "; last read: ")) {  // the lexer refused the token
      // Where only punctuation may come, any other token is the error.
      if (ctx_colon) return "expected `:`";
      if (ctx_object) return "expected `,` or `}`";
      if (ctx_array) return "expected `,` or `]`";
      const bool in_string = contains(what, "invalid string");
      // A bad string in key position goes on to the string messages below; anything else there is
      // simply not a key.
      if (ctx_key && !in_string) return "key must be a string";
      if (contains(what, "missing closing quote")) return "EOF while parsing a string";
      if (at_eof) return in_string ? "EOF while parsing a string" : "EOF while parsing a value";
      if (contains(what, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
      if (contains(what, "surrogate")) return "lone leading surrogate in hex escape";
      if (contains(what, "must be followed by 4 hex digits") || contains(what, "forbidden character after backslash"))
        return "invalid escape";
      if (contains(what, "ill-formed UTF-8")) return "invalid unicode code point";
      if (contains(what, "invalid number")) return "invalid number";
      return inside_literal(position - 1) ? "expected ident" : "expected value";
    }

    // A well-formed token in the wrong place.
    const Frame* top = frames_.empty() ? nullptr : &frames_.back();

    if (at_eof) {
      if (top == nullptr) return "EOF while parsing a value";
      // "[1," stops where a value must follow and says so; "[" and "[1" are reported as an
      // unfinished list.
      if (top->is_array) return ctx_value && top->values > 0 ? "EOF while parsing a value" : "EOF while parsing a list";
      // {"a": and {"a":1, both lack a value or a further member; "{" and {"a" end as an unfinished
      // object.
      if (ctx_value || (ctx_key && top->values > 0)) return "EOF while parsing a value";
      return "EOF while parsing an object";
    }
    // A closing brace where a key must come means a comma stood before it, as in {"a":1,}. The
    // reader accepts an empty object without asking for a key.
    if (ctx_key) return last == '}' ? "trailing comma" : "key must be a string";
    if (ctx_colon) return "expected `:`";
    if (ctx_object) return "expected `,` or `}`";
    if (ctx_array) return "expected `,` or `]`";
    // With at least one element read, a closing bracket in value position follows a comma, as in
    // [1,].
    if (last == ']' && top != nullptr && top->is_array && top->values > 0) return "trailing comma";
    return "expected value";
  }

  // Whether the character at `at` broke off a true/false/null (rather than starting nothing).
  bool inside_literal(std::size_t at) const {
    // Looks for a proper prefix of a literal directly before the offending character. For "trux"
    // the x is at 3 and the three characters before it match "tru", so the answer is true; for a
    // lone "x" nothing stands before it.
    for (std::string_view literal : {"true", "false", "null"})
      for (std::size_t k = 1; k < literal.size() && k <= at; ++k)
        if (text_.substr(at - k, k) == literal.substr(0, k)) return true;
    return false;
  }

  std::string_view text_;
  const ParseOptions& options_;
  Tape& tape_;
  LineCounter lines_;
  std::vector<Frame> frames_;
  Value root_;
  std::size_t root_end_ = 0;
  std::size_t values_ = 0;  // tree values made so far
  std::string error_;
};

// ---- Describing -------------------------------------------------------------------------

// Rust's Display of an f64: shortest round trip, never an exponent, ".0" when whole.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double has 309 digits, and the smallest ones need more
  // than 300 zeros behind the point.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(d);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Decodes one UTF-8 sequence at `i`; nullopt (and one byte) when it is malformed.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length; 0 stands for a continuation byte or an
  // impossible lead byte.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Steps over one byte only, so a valid character right behind a broken sequence is still
    // found.
    ++i;
    return std::nullopt;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point for each length, indexed by length. It rejects overlong forms: C0 80
  // decodes to 0, which is below 0x80. Surrogates and values above 10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

// Hand-picked ranges rather than a full Unicode table: control characters, the soft hyphen,
// zero-width and direction marks, line separators, invisible operators and the byte-order mark.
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
      // The replacement character U+FFFD, once for each byte that next_code_point skips.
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
          // Copies the original bytes, so printable text outside ASCII is not escaped.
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

// Checks the range in the value's own signedness before casting, so nothing wraps: 300 read as a
// u8 fails with "invalid value: integer `300`, expected u8". A float is an invalid type even when
// it is whole.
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

std::string exception_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory while reading JSON";
  return std::string("JSON error: ") + e.what();
}

}  // namespace

// ---- Writing ----------------------------------------------------------------------------

std::string dump(const Json& value) {
  try {
    // Compact output with non-ASCII text left as it is. Malformed UTF-8 is replaced instead of
    // throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";  // only allocation can fail here
  }
}

std::string byte_array_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  // At most three digits and a comma per byte, plus the two brackets, so the string does not grow
  // again.
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    const unsigned b = bytes[i];
    if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
    // The tens digit is tested on the whole byte, so an inner zero is kept: 207 gives 2, then 207
    // / 10 % 10 = 0, then 7.
    if (b >= 10) out.push_back(static_cast<char>('0' + b / 10 % 10));
    out.push_back(static_cast<char>('0' + b % 10));
  }
  out.push_back(']');
  return out;
}

// ---- Value ------------------------------------------------------------------------------

Value Value::null(Pos end) {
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

// The kind is Array although the data sits in the string field, so the packing has to be checked
// before the items are read directly.
Value Value::packed_bytes(std::string bytes, Pos end) {
  Value v;
  v.kind_ = Kind::Array;
  v.packing_ = Packing::Bytes;
  v.s_ = std::move(bytes);
  v.end_ = end;
  return v;
}

// Expects int64s in the machine's own byte order with a total length that is a multiple of 8, as
// Builder writes them.
Value Value::packed_integers(std::string raw_int64s, Pos end) {
  Value v;
  v.kind_ = Kind::Array;
  v.packing_ = Packing::Integers;
  v.s_ = std::move(raw_int64s);
  v.end_ = end;
  return v;
}

// Packing is tested first, because a packed array may have an empty items_ however many elements
// it holds. Scalars, strings included, have size 0.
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

// A view into this value's own string, valid only while the value lives unchanged. Anything not
// packed as bytes gives an empty span.
std::span<const std::uint8_t> Value::packed_bytes() const {
  if (packing_ != Packing::Bytes) return {};
  return {reinterpret_cast<const std::uint8_t*>(s_.data()), s_.size()};
}

// For packed arrays only, and without a bounds check: the caller keeps i below size(). memcpy is
// used because the string's data need not be aligned for int64.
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
  // A size that differs means the items were not built, or building was cut short by an exception;
  // clearing first makes a second try start afresh. Once the sizes match the vector is left alone,
  // so references handed out earlier stay valid after the lock is released.
  if (items_.size() != size()) {
    items_.clear();
    items_.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) items_.push_back(Value::integer(packed_integer(i)));
  }
  return items_;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Values that are
// no number give 0, so callers check the kind first.
double Value::as_double() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::UInt: return static_cast<double>(u_);
    case Kind::Float: return d_;
    default: return 0;
  }
}

// Searches from the back, so the last of several equal keys wins, as it does in to_json. The
// pointer refers into this value; null means the key is absent.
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
      // Reads the packed elements directly, which avoids the lock and the second copy that items()
      // would make.
      if (packing_ != Packing::None) {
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

// ---- Parsing ----------------------------------------------------------------------------

kv::Result<Value, std::string> parse(std::string_view text, ParseOptions options) {
  try {
    // The tape and the options outlive the builder, which refers to both. Exceptions from the
    // reader or from allocation end in the handlers below, so callers see failures as a result.
    Tape tape{text.data(), text.data()};
    Builder builder(text, options, tape);
    // The reader would skip a byte-order mark; a JSON text may not start with one.
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
      builder.fail_at(1, "expected value");
      return std::unexpected(builder.take_error());
    }
    TapeIterator first(&tape, text.data());
    TapeIterator last(&tape, text.data() + text.size());
    // Not strict, so the reader stops after the first value and the check below can report the
    // rest in its own words.
    if (!Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/false))
      return std::unexpected(builder.take_error());
    // For "12 x" the reader has already taken the space, but root_end is 2. Skipping the space
    // gives 3, and the error names offset 4, column 4, where the x stands.
    std::size_t rest = builder.root_end();
    while (rest < text.size() && is_json_space(text[rest])) ++rest;
    if (rest < text.size()) {
      builder.fail_at(rest + 1, "trailing characters");
      return std::unexpected(builder.take_error());
    }
    return builder.take_root();
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  } catch (...) {
    return std::unexpected(std::string("JSON error"));
  }
}

// With positions off, errors carry no line or column and integer arrays can stay packed.
// max_values bounds the tree, but integers that stay packed are not counted against it.
kv::Result<Value, std::string> parse_args(std::string_view text) {
  return parse(text, ParseOptions{.duplicates = Duplicates::LastWins,
                                  .positions = false,
                                  .max_depth = 128,
                                  .pack_numbers = true,
                                  .max_values = kMaxArgumentValues});
}

// ---- Decoding ---------------------------------------------------------------------------

std::string error_at(const Value& at, std::string message) { return with_pos(at.end(), std::move(message)); }

// Describes what was found as well as what was wanted, as in "invalid type: integer `5`, expected
// a string".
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
    // Packed bytes are in range by construction, so they are copied without checking each one.
    if (v.is_packed_bytes()) {
      auto bytes = v.packed_bytes();
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    if (v.is_packed_integers()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Each integer is wrapped in a Value so that it gets the same range check and message as
        // an unpacked element. An array the parser packed this way holds at least one number
        // outside 0 to 255, so the loop ends at the first of these.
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

// Integers are accepted too and converted by as_double.
kv::Result<double, std::string> Decode<double>::from(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}

// Gives the index of the matching name, so the order of names must agree with what the caller maps
// the index to. The comparison is exact, including case.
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

// The order of the calls matters: it is the position of a field in the array form, and it decides
// which missing field is named first.
ObjectReader& ObjectReader::add(std::string_view key, bool required, bool array_default, Handler handler,
                                std::vector<std::string_view> aliases) {
  Spec spec{std::string(key), {}, required, array_default, std::move(handler)};
  for (auto alias : aliases) spec.aliases.emplace_back(alias);
  specs_.push_back(std::move(spec));
  return *this;
}

// Runs the handlers added so far and reports the first failure. Exceptions thrown by handlers are
// turned into error texts as well.
DecodeResult ObjectReader::finish() {
  try {
    if (value_.is_object()) return finish_object();
    // The array form is accepted only where the reader was told to allow it.
    if (accept_array_ && value_.is_array()) return finish_array();
    return std::unexpected(invalid_type(value_, expecting_));
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  } catch (...) {
    return std::unexpected(std::string("JSON error"));
  }
}

// Handlers run in the order of the members in the text, not of the specs. When one fails, earlier
// ones have already stored their results, so the target may be partly filled.
DecodeResult ObjectReader::finish_object() {
  std::vector<bool> seen(specs_.size(), false);
  for (const auto& member : value_.members()) {
    auto spec = std::find_if(specs_.begin(), specs_.end(), [&](const Spec& s) {
      return s.key == member.key || std::find(s.aliases.begin(), s.aliases.end(), member.key) != s.aliases.end();
    });
    // Unknown keys are skipped without an error.
    if (spec == specs_.end()) continue;
    const auto index = static_cast<std::size_t>(spec - specs_.begin());
    // A key and its aliases share one entry, so giving a field under both names is a duplicate
    // even though the two texts differ.
    if (seen[index]) {
      // Prefers the end of the repeated key and falls back to the end of its value when the key
      // has no position.
      const Pos at = member.key_end.line != 0 ? member.key_end : member.value.end();
      return std::unexpected(with_pos(at, "duplicate field `" + member.key + "`"));
    }
    seen[index] = true;
    if (auto r = spec->handler(member.value); !r) return r;
  }
  // Checked after all members were read, so a bad value is reported before a missing field.
  for (std::size_t i = 0; i < specs_.size(); ++i)
    if (specs_[i].required && !seen[i]) return std::unexpected(error_at(value_, "missing field `" + specs_[i].key + "`"));
  return {};
}

// Matches elements to specs by position. With three specs and two elements, the third must be
// marked array_default, and its handler is then not called; otherwise the error reads "invalid
// length 2, expected ... with 3 elements". The required flag plays no part here.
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
  // Surplus elements are noticed only after every handler has run on its own element.
  if (items.size() > specs_.size())
    return std::unexpected(
        error_at(value_, "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array"));
  return {};
}

}  // namespace codec
