// The local name-gender database "gender.db" (SQLite) in the data directory. Opening creates
// the file and its tables when missing. One connection behind a mutex; thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

struct sqlite3;

namespace db {

class GenderDatabase {
 public:
  // Opens (creating when needed) "{data_dir}/gender.db"; fails with the SQLite error text.
  static kv::Result<std::shared_ptr<GenderDatabase>> open(const std::string& data_dir);
  ~GenderDatabase();

  const std::string& path() const { return path_; }

 private:
  GenderDatabase(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
  std::mutex m_;
};

}  // namespace db
