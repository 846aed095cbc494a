#include "db/app_db/mod.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/unicode.h"
#include "db/app_db/schema.h"
#include "db/pg/sqlstate.h"

namespace db::app_db {

std::string DbError::text() const {
  switch (kind) {
    case Kind::Database: return "Database error: " + detail;
    case Kind::NotFound: return "Record not found";
    case Kind::InvalidData: return "Invalid data: " + detail;
  }
  return "Database error: " + detail;
}

namespace {

bool already_there(const pg::PgError& e) {
  auto lower = core::lower_text(e.message);
  return lower.find("already exists") != std::string::npos || lower.find("duplicate") != std::string::npos;
}

// Only a statement that met the database in another shape than the texts expect lets the set-up
// go on. Every other failure ends it: a lost or unobtainable connection (the statement's outcome
// is unknown, and the ones after it would go out on another connection as if it had run), a
// statement stopped before it took effect (cancelled, a lock, a deadlock, no resources), or any
// other error of the server (an internal or I/O error, no rights, a read-only database), after
// which the later statements would run on a schema left short.
bool ends_set_up(const pg::PgError& e) { return e.connection_failed || e.interrupted || !pg::other_shape(e); }

// Sends the statements of `text` one by one. Of the failures of the database's shape, those that
// only say the object is already there are ignored, the others printed under `label` and counted.
// Returns the count. A failure that ends the set-up ends the run with its error.
DbResult<int> run_schema_text(pg::Conn& conn, std::string_view text, std::string_view label) {
  int failed = 0;
  for (const auto& statement : split_sql_statements(text)) {
    auto done = conn.exec(statement);
    if (done) continue;
    if (ends_set_up(done.error())) return std::unexpected(DbError(done.error()));
    if (already_there(done.error())) continue;
    ++failed;
    fmt::print(stderr, "{}: {}\n", label, done.error().message);
    fmt::print(stderr, "Statement: {}\n", statement);
  }
  return failed;
}

// The trigram extension cannot be had here: the role may not create it (42501), or it is not
// installed (0A000 "is not available", 58P01 on older servers).
bool no_trigram_extension(const pg::PgError& e) {
  return e.sqlstate == "42501" || e.sqlstate == "0A000" || e.sqlstate == "58P01";
}

// The search indexes, or one line on stderr saying why they are left out (the extension cannot
// be had, or the database's shape); the searches then read the tables and nothing else changes,
// so the schema version is written all the same. Any other failure ends the set-up.
DbResult<void> add_search_indexes(pg::Conn& conn) {
  for (const auto& statement : split_sql_statements(APP_SEARCH_INDEX_SQL)) {
    auto done = conn.exec(statement);
    if (done) continue;
    const pg::PgError& e = done.error();
    const bool left_out = !ends_set_up(e) || (no_trigram_extension(e) && !e.connection_failed);
    if (!left_out) return std::unexpected(DbError(e));
    if (already_there(e)) continue;
    fmt::print(stderr, "Search indexes left out: {}\n", e.message);
    return {};
  }
  return {};
}

// A version that cannot be decoded, or not read because of the database's shape (no such table
// or column), counts as 0; any other failure ends the set-up.
DbResult<std::int32_t> stored_version(pg::Conn& conn) {
  auto rows = conn.exec("SELECT version FROM schema_metadata WHERE id = 1");
  if (!rows && ends_set_up(rows.error())) return std::unexpected(DbError(rows.error()));
  if (!rows || rows->size() == 0) return 0;
  return rows->int32(0, 0).value_or(0);
}

// The key of the session lock under which one start at a time reads and brings up the schema.
constexpr std::int64_t kSchemaLock = 0x6b76'5f73'6368'656d;

// The session lock on `conn` until destroyed. The lock ends with its session too: a connection
// that broke holds nothing.
class SchemaLock {
 public:
  static DbResult<SchemaLock> take(pg::Conn& conn) {
    TRY(conn.exec("SELECT pg_advisory_lock($1)", pg::Params().add(kSchemaLock)));
    return SchemaLock(conn);
  }
  SchemaLock(SchemaLock&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  SchemaLock& operator=(SchemaLock&&) = delete;
  ~SchemaLock() {
    if (conn_) (void)conn_->exec("SELECT pg_advisory_unlock($1)", pg::Params().add(kSchemaLock));
  }

 private:
  explicit SchemaLock(pg::Conn& conn) : conn_(&conn) {}
  pg::Conn* conn_;
};

// On one connection, behind the schema lock: a start that finds another upgrading waits for it
// to end and then reads its version.
DbResult<void> bring_schema_up_to_date(pg::Pool& pool) {
  auto conn = TRY(pool.acquire());
  auto lock = TRY(SchemaLock::take(conn));
  // An older build creating the table at the same moment makes it fail with "duplicate key".
  if (auto made = conn.exec(SCHEMA_METADATA_SQL); !made && (ends_set_up(made.error()) || !already_there(made.error())))
    return std::unexpected(DbError(made.error()));
  std::int32_t version = TRY(stored_version(conn));
  if (version >= APP_SCHEMA_VERSION) {
    fmt::print("App schema up to date (version {})\n", version);
    return {};
  }
  fmt::print("Applying app schema (db version {} -> {})\n", version, APP_SCHEMA_VERSION);
  std::fflush(stdout);
  int failed = TRY(run_schema_text(conn, APP_SCHEMA_SQL, "Schema init notice"));
  failed += TRY(run_schema_text(conn, APP_MIGRATION_SQL, "Migration notice"));
  TRY(add_search_indexes(conn));
  // Left unwritten so that the next start runs both texts again; this one is not ready.
  if (failed > 0)
    return std::unexpected(DbError::database(
        fmt::format("App schema version not written ({} statement(s) failed); retrying at next start", failed)));
  TRY(conn.exec(
      "INSERT INTO schema_metadata (id, version, updated_at) VALUES (1, $1, CURRENT_TIMESTAMP)\n"
      "ON CONFLICT (id) DO UPDATE SET version = EXCLUDED.version, updated_at = CURRENT_TIMESTAMP",
      pg::Params().add(APP_SCHEMA_VERSION)));
  return {};
}

}  // namespace

DbResult<AppDatabase> init_app_database(std::string_view url) {
  try {
    fmt::print("Connecting to Postgres app database...\n");
    std::fflush(stdout);
    auto pool = TRY(pg::Pool::open(url));
    TRY(bring_schema_up_to_date(*pool));
    fmt::print("Connected to Postgres app database\n");
    std::fflush(stdout);
    return AppDatabase{std::move(pool)};
  } catch (const std::exception& e) {
    return std::unexpected(DbError::database(e.what()));
  }
}

}  // namespace db::app_db
