// A small strict CSV reader over a file, one record at a time: comma-separated fields, double
// quotes around a field (commas and line breaks inside belong to it, "" is one quote), records
// ended by LF, CR or CR LF, UTF-8 only, and every record as long as the first one. Nothing is
// trimmed. One reader belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace cmd {

class CsvReader {
 public:
  // Opens the file; fails with the operating system's text.
  static kv::Result<CsvReader> open(const std::string& path);

  // The next record into `fields`: true with a record, false at the end of the file. Errors
  // name the record and line: a field count other than the first record's, text that is not
  // UTF-8, a quote left open, text after a closing quote, a read error.
  kv::Result<bool> next(std::vector<std::string>& fields);

 private:
  explicit CsvReader(std::FILE* f) : file_(f, &std::fclose) {}
  int get();
  int peek();

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  std::uint64_t record_ = 0;  // records read so far
  std::uint64_t line_ = 1;    // line where the next record starts
  std::size_t width_ = 0;     // field count of the first record
};

}  // namespace cmd
