/*
 * Splits text into records character by character and holds each one to the field count of the
 * first. CsvReader::next keeps the current character in a local and peeks one further to tell CR
 * LF from a lone CR and a doubled quote from a closing one. Position, line and record number stay
 * in the reader, so each call goes on where the last one stopped.
 */
#include "ai/gender_csv.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace ai {
namespace {

bool valid_utf8(const std::string& s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = core::decode_utf8_at(s, pos);
    if (!c.valid) return false;
    pos += c.size;
  }
  return true;
}

}  // namespace

kv::Result<bool> CsvReader::next(std::vector<std::string>& fields) {
  fields.clear();
  int c = get();
  // Empty lines hold no record.
  while (c == '\n' || c == '\r') {
    if (c == '\r' && peek() == '\n') get();
    ++line_;
    c = get();
  }
  // Kept apart from line_, which moves on inside a quoted field, so errors name the line where the
  // record began.
  const std::uint64_t first_line = line_;
  auto here = [&] { return fmt::format("CSV error: record {} (line {})", record_ + 1, first_line); };
  if (c == kEnd) return false;
  std::string field;
  bool ended = false;
  while (!ended) {
    if (c == '"') {
      // A quoted field runs to the next lone quote.
      while (true) {
        c = get();
        if (c == kEnd) return kv::fail(here() + ": a quoted field is not closed");
        if (c == '"') {
          if (peek() == '"') {
            get();
            field.push_back('"');
            continue;
          }
          break;
        }
        // CR LF inside quotes is one line: the CR is passed over and the LF after it counts.
        if (c == '\n' || (c == '\r' && peek() != '\n')) ++line_;
        field.push_back(static_cast<char>(c));
      }
      c = get();
      if (c != ',' && c != '\n' && c != '\r' && c != kEnd)
        return kv::fail(here() + ": text after the closing quote of a field");
    } else {
      while (c != ',' && c != '\n' && c != '\r' && c != kEnd) {
        field.push_back(static_cast<char>(c));
        c = get();
      }
    }
    if (!valid_utf8(field)) return kv::fail(fmt::format("{}, field {}: invalid UTF-8", here(), fields.size() + 1));
    if (field.find('\0') != std::string::npos)
      return kv::fail(fmt::format("{}, field {}: a NUL character", here(), fields.size() + 1));
    fields.push_back(std::move(field));
    field.clear();
    if (c == ',') {
      // At the end of the text this gives kEnd, and the next round adds an empty field: "a," has
      // two fields.
      c = get();
      continue;
    }
    if (c == '\r' && peek() == '\n') get();
    if (c != kEnd) ++line_;
    ended = true;
  }
  if (record_ == 0) width_ = fields.size();
  else if (fields.size() != width_)
    return kv::fail(fmt::format("{}: found a record with {} fields, but the first record has {} fields", here(),
                                fields.size(), width_));
  ++record_;
  return true;
}

std::string normalize_field(std::string_view field) { return core::upper_text(core::trim_unicode_space(field)); }

}  // namespace ai
