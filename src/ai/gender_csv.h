// A small strict CSV reader over text in memory, one record at a time: comma-separated fields,
// double quotes around a field (commas and line breaks inside belong to it, "" is one quote),
// records ended by LF, CR or CR LF, UTF-8 only, and every record as long as the first one.
// Nothing is trimmed. One reader belongs to one thread; the text must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ai {

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record into `fields`: true with a record, false at the end of the text. Errors
  // name the record and line: a field count other than the first record's, text that is not
  // UTF-8, a quote left open, text after a closing quote.
  kv::Result<bool> next(std::vector<std::string>& fields);

 private:
  static constexpr int kEnd = -1;
  int get() { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : kEnd; }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t record_ = 0;  // records read so far
  std::uint64_t line_ = 1;    // line where the next record starts
  std::size_t width_ = 0;     // field count of the first record
};

// The upload's value form: Unicode white space trimmed, then full upper-casing.
std::string normalize_field(std::string_view field);

}  // namespace ai
