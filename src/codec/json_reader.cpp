#include <cstring>
#include <exception>
#include <iterator>
#include <unordered_map>

#include "codec/json.h"
#include "codec/json_detail.h"

namespace codec {
namespace {

using Kind = Value::Kind;
using detail::exception_text;
using detail::position_suffix;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- Reading ----------------------------------------------------------------------------

// How far the reader has pulled the text, and whether it has tried to read past its end.
struct Tape {
  const char* begin = nullptr;
  const char* pos = nullptr;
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
    if (u <= static_cast<std::uint64_t>(INT64_MAX))
      return put(Value::integer(static_cast<std::int64_t>(u), here(end)), end);
    return put(Value::unsigned_integer(u, here(end)), end);
  }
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

  bool key(std::string& k) {
    Frame& f = frames_.back();
    const Pos at = here(tape_.consumed());
    if (options_.duplicates == Duplicates::LastWins) {
      if (auto slot = find_slot(f, k)) {
        f.slot = *slot;
        f.members[*slot].key_end = at;
        return true;
      }
    }
    f.members.push_back(Value::Member{std::move(k), Value(), at});
    f.slot = f.members.size() - 1;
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
    if (f.index.empty())
      for (std::size_t i = 0; i < f.members.size(); ++i) f.index.emplace(f.members[i].key, i);
    auto it = f.index.find(k);
    if (it == f.index.end()) return std::nullopt;
    return it->second;
  }

  // Appends an integer to a packed frame; false when the frame cannot stay packed.
  static bool pack(Frame& f, const Value& v) {
    if (f.packing == Packing::None || v.kind() != Value::Kind::Int) return false;
    const std::int64_t i = v.as_int();
    if (f.packing == Packing::Bytes && i >= 0 && i <= 255) {
      f.packed.push_back(static_cast<char>(i));
      return true;
    }
    if (f.packing == Packing::Bytes) {
      std::string wide(f.packed.size() * sizeof(std::int64_t), '\0');
      for (std::size_t k = 0; k < f.packed.size(); ++k) {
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

  bool count_values(std::size_t n) {
    values_ += n;
    if (options_.max_values != 0 && values_ > options_.max_values) {
      fail_at(tape_.consumed(), "too many values (more than " + std::to_string(options_.max_values) + ")");
      return false;
    }
    return true;
  }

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

  bool open(bool is_array) {
    if (frames_.size() + 1 > options_.max_depth) {
      fail_at(tape_.consumed(), "recursion limit exceeded");
      return false;
    }
    frames_.emplace_back();
    frames_.back().is_array = is_array;
    if (is_array && options_.pack_numbers && !options_.positions) frames_.back().packing = Packing::Bytes;
    return true;
  }

  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    const std::size_t end = tape_.consumed();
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
    if (ex.id == 406) return "number out of range";
    const bool at_eof = position > text_.size();
    const char last = position == 0 || at_eof ? '\0' : text_[position - 1];

    const bool ctx_key = contains(what, "while parsing object key");
    const bool ctx_colon = contains(what, "while parsing object separator");
    const bool ctx_object = contains(what, "while parsing object -");
    const bool ctx_array = contains(what, "while parsing array");
    const bool ctx_value = !ctx_key && !ctx_colon && !ctx_object && !ctx_array;

    if (contains(what, "; last read: ")) {  // the lexer refused the token
      // Where only punctuation may come, any other token is the error.
      if (ctx_colon) return "expected `:`";
      if (ctx_object) return "expected `,` or `}`";
      if (ctx_array) return "expected `,` or `]`";
      const bool in_string = contains(what, "invalid string");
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
      if (top->is_array) return ctx_value && top->values > 0 ? "EOF while parsing a value" : "EOF while parsing a list";
      if (ctx_value || (ctx_key && top->values > 0)) return "EOF while parsing a value";
      return "EOF while parsing an object";
    }
    if (ctx_key) return last == '}' ? "trailing comma" : "key must be a string";
    if (ctx_colon) return "expected `:`";
    if (ctx_object) return "expected `,` or `}`";
    if (ctx_array) return "expected `,` or `]`";
    if (last == ']' && top != nullptr && top->is_array && top->values > 0) return "trailing comma";
    return "expected value";
  }

  // Whether the character at `at` broke off a true/false/null (rather than starting nothing).
  bool inside_literal(std::size_t at) const {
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

}  // namespace

// ---- Parsing ----------------------------------------------------------------------------

kv::Result<Value, std::string> parse(std::string_view text, ParseOptions options) {
  try {
    Tape tape{text.data(), text.data()};
    Builder builder(text, options, tape);
    // The reader would skip a byte-order mark; a JSON text may not start with one.
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
      builder.fail_at(1, "expected value");
      return std::unexpected(builder.take_error());
    }
    TapeIterator first(&tape, text.data());
    TapeIterator last(&tape, text.data() + text.size());
    if (!Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/false))
      return std::unexpected(builder.take_error());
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

kv::Result<Value, std::string> parse_args(std::string_view text) {
  return parse(text, ParseOptions{.duplicates = Duplicates::LastWins,
                                  .positions = false,
                                  .max_depth = 128,
                                  .pack_numbers = true,
                                  .max_values = kMaxArgumentValues});
}

}  // namespace codec
