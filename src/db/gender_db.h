// The local name-gender database "gender.db" (SQLite) in the data directory: opening (the file
// and its tables created when missing), a pool of up to 5 connections (foreign keys on, 5 s busy
// wait, 30 s wait for a connection, idle ones closed after 10 minutes, each at most 30 minutes
// old, callers served in arrival order), and the statements of the status, the lookup, the
// write-back and the copy from the application database. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/pg/pool.h"

namespace db {

class GenderDatabase {
 public:
  // Opens (creating when needed) "{data_dir}/gender.db" and runs the schema. A file that cannot
  // be opened fails with "Failed to connect to local gender database"; a schema statement with
  // SQLite's text.
  static kv::Result<std::shared_ptr<GenderDatabase>> open(const std::string& data_dir);
  ~GenderDatabase();
  GenderDatabase(const GenderDatabase&) = delete;
  GenderDatabase& operator=(const GenderDatabase&) = delete;

  const std::string& path() const;

  // The number of rows of `gender_mappings`.
  kv::Result<std::int64_t> count_mappings();

  // The stored gender of `name` (compared exactly), the mapping of country "US" first, else any
  // other; nothing when the name has none.
  kv::Result<std::optional<std::string>> lookup_gender(std::string_view name);
  // The id of the country "US", or nothing.
  kv::Result<std::optional<std::int64_t>> us_country_id();
  // INSERT OR REPLACE of one mapping.
  kv::Result<void> save_mapping(std::string_view name, std::string_view gender, std::int64_t country_id);

  // Copies every country, then every mapping (pages of 50000 in key order) of the application
  // database, all in one local transaction: the copy lands whole or not at all. Countries are
  // matched by code (a code already here keeps its local id) and the mappings' remote country
  // ids are mapped onto the local ones; mappings are inserted or replaced. Returns the number
  // of mapping rows written; logs its progress on standard output.
  kv::Result<std::int64_t> sync_from_remote(pg::Pool& app_pool);

  struct Pool;

 private:
  explicit GenderDatabase(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace db
