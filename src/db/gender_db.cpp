#include "db/gender_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace db {

namespace {
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS countries (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                code TEXT UNIQUE NOT NULL\n"
    "            );",
    "CREATE TABLE IF NOT EXISTS gender_mappings (\n"
    "                name TEXT NOT NULL,\n"
    "                gender TEXT NOT NULL,\n"
    "                country_id INTEGER REFERENCES countries(id),\n"
    "                PRIMARY KEY (name, country_id)\n"
    "            );",
    "CREATE INDEX IF NOT EXISTS idx_gender_mappings_name ON gender_mappings(name);",
};
}  // namespace

kv::Result<std::shared_ptr<GenderDatabase>> GenderDatabase::open(const std::string& data_dir) {
  std::string path = data_dir + "/gender.db";
  fmt::print("[GenderDatabase] Opening local DB at: {}\n", path);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return kv::fail(fmt::format("error returned from database: ({}) {}", rc, message));
  }
  sqlite3_busy_timeout(raw, 5000);
  for (const char* statement : kSchema) {
    char* err = nullptr;
    if (sqlite3_exec(raw, statement, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : "unknown error";
      sqlite3_free(err);
      sqlite3_close(raw);
      return kv::fail("error returned from database: " + message);
    }
  }
  return std::shared_ptr<GenderDatabase>(new GenderDatabase(raw, std::move(path)));
}

GenderDatabase::~GenderDatabase() { sqlite3_close(db_); }

}  // namespace db
