// The application database: its handle `AppDatabase` (a shared pool) and the data-access
// error `DbError`. `init_app_database` opens the pool at start-up. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/pg/pool.h"

namespace db::app_db {

struct DbError {
  enum class Kind { Database, NotFound, InvalidData };
  Kind kind = Kind::Database;
  std::string detail;

  static DbError database(std::string message) { return {Kind::Database, std::move(message)}; }
  static DbError not_found() { return {Kind::NotFound, {}}; }
  static DbError invalid_data(std::string message) { return {Kind::InvalidData, std::move(message)}; }
  DbError() = default;
  DbError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}
  // Every client error is a database error with the client's text.
  DbError(const pg::PgError& e) : kind(Kind::Database), detail(e.message) {}

  std::string text() const;
};

template <class T>
using DbResult = kv::Result<T, DbError>;

// Copies share one pool.
struct AppDatabase {
  std::shared_ptr<pg::Pool> pool;
};

// Opens the pool (one checked connection) on the URL and brings the schema to
// APP_SCHEMA_VERSION, printing its progress; one start at a time per database (another start
// waits for it, then reads the version it wrote). A schema statement that fails because of the
// database's existing shape is printed to stderr (silently passed when it only says "already
// exists"), the texts go on, and the set-up then fails with the version unwritten (retried at
// the next start); any other failure (a connection lost or none to be had, a statement stopped,
// any other error of the server) ends it at once with the database's or client's text. Every
// failure is DbError::Database.
DbResult<AppDatabase> init_app_database(std::string_view url);

}  // namespace db::app_db
