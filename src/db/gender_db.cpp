/*
 * Keeps name-to-gender rows in a local SQLite file, answers lookups from it and refills it from a
 * Postgres database. An operation borrows a Connection from the Pool as a Lease, gets a cached
 * statement from prepare, fills it with bind, runs it with step, and hands the connection back
 * when the Lease goes out of scope. Statements belong to their connection, so they must not be
 * used after the Lease ends. The Pool's mutex guards the idle set, the open count and the queue,
 * while the operations' own statements run outside it.
 */
#include "db/gender_db.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "db/app_db/gender_mappings.h"

namespace db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxConnections = 5;
constexpr auto kAcquireTimeout = std::chrono::seconds(30);
// Both ages are checked only when a connection is about to be lent out, so an idle one past its
// limit stays open until then.
constexpr auto kIdleTimeout = std::chrono::minutes(10);
constexpr auto kMaxLifetime = std::chrono::minutes(30);
// How long a statement waits for a lock held by another connection before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kStatementCache = 100;
constexpr std::int32_t kSyncPage = 50000;
constexpr std::string_view kConnectFailed = "Failed to connect to local gender database";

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

// The LEFT JOIN keeps mappings whose country is NULL or unknown; their code is then NULL, which
// falls to ELSE and ranks 1, behind a 'US' row at 0.
constexpr std::string_view kLookup =
    "\n"
    "                SELECT g.gender \n"
    "                FROM gender_mappings g\n"
    "                LEFT JOIN countries c ON g.country_id = c.id\n"
    "                WHERE g.name = $1\n"
    "                ORDER BY CASE WHEN c.code = 'US' THEN 0 ELSE 1 END\n"
    "                LIMIT 1\n"
    "            ";
// A remote country keeps its remote id when that id is free here; a code already here keeps
// its local id, and a code whose id is taken by another code gets a new one.
constexpr std::string_view kInsertCountry = "INSERT INTO countries (id, code) VALUES ($1, $2) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertCountryCode = "INSERT INTO countries (code) VALUES ($1) ON CONFLICT (code) DO NOTHING";
constexpr std::string_view kCountryId = "SELECT id FROM countries WHERE code = $1";
// To SQLite, $1, $2 and $3 are names, numbered by first appearance. They must therefore first
// appear in the same order as the values given to bind.
constexpr std::string_view kInsertMapping =
    "INSERT OR REPLACE INTO gender_mappings (name, gender, country_id) VALUES ($1, $2, $3)";

// With a handle, the text describes the latest failed call on it, so read it before making another
// call on that handle.
std::string sqlite_error(sqlite3* db, int rc) {
  return fmt::format("error returned from database: ({}) {}", rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// One open connection with its prepared statements (reused by SQL text).
struct Connection {
  sqlite3* db = nullptr;
  Clock::time_point born = Clock::now();
  Clock::time_point last_used = Clock::now();
  std::unordered_map<std::string, sqlite3_stmt*> statements;

  // Statements are finalized before the close, since sqlite3_close_v2 would otherwise keep the
  // connection alive until the last one is gone. Closing a null handle does nothing.
  ~Connection() {
    for (auto& [sql, s] : statements) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }

  // The cache owns the returned statement. It comes back reset and with its bindings cleared,
  // ready for new values. Don't hold it across another prepare, which may finalize every cached
  // statement to make room.
  kv::Result<sqlite3_stmt*> prepare(std::string_view sql) {
    auto it = statements.find(std::string(sql));
    if (it != statements.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    if (statements.size() >= kStatementCache) {
      for (auto& [text, s] : statements) sqlite3_finalize(s);
      statements.clear();
    }
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) return kv::fail(sqlite_error(db, rc));
    statements.emplace(std::string(sql), s);
    return s;
  }

  // Runs a statement without parameters or rows.
  kv::Result<void> exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    std::string message = fmt::format("error returned from database: ({}) {}", rc, err ? err : sqlite3_errstr(rc));
    // SQLite allocated this text, so it is freed here, after the message has taken its copy.
    sqlite3_free(err);
    return kv::fail(message);
  }
};

kv::Result<std::unique_ptr<Connection>> connect(const std::string& path) {
  auto c = std::make_unique<Connection>();
  // NOMUTEX turns off SQLite's own locking for the connection. That holds only because a Lease
  // gives it to one caller at a time.
  int rc = sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                                      SQLITE_OPEN_PRIVATECACHE, nullptr);
  // A failed open can still leave a handle. It supplies the error text here, and the Connection
  // then closes it.
  if (rc != SQLITE_OK) return kv::fail(sqlite_error(c->db, rc));
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  // SQLite keeps this setting per connection, so it must be run on each new one or country_id
  // would not be checked.
  TRY(c->exec("PRAGMA foreign_keys = ON"));
  return c;
}

// Binds the values in order: texts, 64-bit integers, or nullopt for NULL.
struct Bind {
  std::optional<std::string_view> text = std::nullopt;
  std::optional<std::int64_t> number = std::nullopt;
};

kv::Result<void> bind(sqlite3* db, sqlite3_stmt* s, std::initializer_list<Bind> values) {
  int i = 1;
  for (const Bind& v : values) {
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the caller's text must
    // stay alive until the statement has been stepped.
    int rc = v.text ? sqlite3_bind_text(s, i, v.text->data(), static_cast<int>(v.text->size()), SQLITE_STATIC)
             : v.number ? sqlite3_bind_int64(s, i, *v.number)
                        : sqlite3_bind_null(s, i);
    if (rc != SQLITE_OK) return kv::fail(sqlite_error(db, rc));
    ++i;
  }
  return {};
}

// One step: true with a row, false when done.
kv::Result<bool> step(sqlite3* db, sqlite3_stmt* s) {
  // After a row, the caller must reset the statement once it has read the columns; until then the
  // statement stays active and holds its read lock on the file.
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string e = sqlite_error(db, sqlite3_extended_errcode(db));
  sqlite3_reset(s);
  return kv::fail(e);
}

// The local id of a remote country, inserting the code when it is new here.
kv::Result<std::int64_t> store_country(Connection& c, std::int64_t remote_id, std::string_view code) {
  auto local_id = [&]() -> kv::Result<std::optional<std::int64_t>> {
    sqlite3_stmt* s = TRY(c.prepare(kCountryId));
    TRY(bind(c.db, s, {{.text = code}}));
    if (!TRY(step(c.db, s))) return std::optional<std::int64_t>{};
    const std::int64_t id = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return std::optional<std::int64_t>(id);
  };
  // Tries the remote id first, then a new one. For remote (3, 'US'): if neither is present, id 3
  // is stored; if 'US' is here as 1, nothing is inserted and 1 is returned; if 3 belongs to 'CA',
  // the first insert does nothing, the lookup finds no 'US', and the second insert lets SQLite
  // choose the id.
  for (std::string_view sql : {kInsertCountry, kInsertCountryCode}) {
    sqlite3_stmt* insert = TRY(c.prepare(sql));
    if (sql == kInsertCountry) TRY(bind(c.db, insert, {{.number = remote_id}, {.text = code}}));
    else TRY(bind(c.db, insert, {{.text = code}}));
    TRY(step(c.db, insert));
    sqlite3_reset(insert);
    if (auto id = TRY(local_id())) return *id;
  }
  return kv::fail(fmt::format("country {} could not be stored", code));
}

// For an error reported by the database this passes on the detail alone; other kinds use their
// full text.
std::string pg_text(const app_db::DbError& e) { return e.kind == app_db::DbError::Kind::Database ? e.detail : e.text(); }

}  // namespace

// open counts idle and lent connections plus those still being connected, and must not pass
// kMaxConnections. Each Lease holds a plain pointer to the Pool, so the Pool has to outlive them
// all.
struct GenderDatabase::Pool {
  std::string path;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;
  std::deque<std::uint64_t> queue;  // waiting callers, in arrival order
  std::uint64_t next_ticket = 0;

  // A borrowed connection; goes back to the idle set when dropped.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      // A moved-from Lease holds null, so a connection is returned just once.
      if (c_) pool_->give_back(std::move(c_));
    }
    Connection& operator*() { return *c_; }
    Connection* operator->() { return c_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> c_;
  };

  bool usable(Connection& c, Clock::time_point now) {
    if (now - c.born > kMaxLifetime || now - c.last_used > kIdleTimeout) return false;
    // A trivial query shows whether the connection still works before a caller gets it.
    return static_cast<bool>(c.exec("SELECT 1"));
  }

  kv::Result<Lease> acquire() {
    std::unique_lock lock(m);
    const std::uint64_t ticket = next_ticket++;
    queue.push_back(ticket);
    // The deadline is set once, so retries after discarding a worn-out connection share the same
    // 30 seconds.
    const auto deadline = Clock::now() + kAcquireTimeout;
    while (true) {
      bool turn = cv.wait_until(lock, deadline, [&] {
        // Only the front ticket may proceed, even when several connections are free; this keeps
        // the arrival order.
        return queue.front() == ticket && (!idle.empty() || open < kMaxConnections);
      });
      if (!turn) {
        // A ticket left behind here would reach the front with nobody to serve it and block all
        // later callers.
        std::erase(queue, ticket);
        cv.notify_all();
        return kv::fail("pool timed out while waiting for an open connection");
      }
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        if (!usable(*c, Clock::now())) {
          // The slot is released and the connection closed outside the lock. The ticket stays at
          // the front, so no later caller overtakes while this one tries again.
          --open;
          lock.unlock();
          c.reset();
          lock.lock();
          continue;
        }
        queue.pop_front();
        // Waiters each test for their own ticket, so all are woken; waking just one might pick a
        // caller whose turn has not come.
        cv.notify_all();
        return Lease(this, std::move(c));
      }
      // The slot is claimed before unlocking, so callers running while connect works cannot push
      // the total above the limit.
      ++open;
      queue.pop_front();
      lock.unlock();
      cv.notify_all();
      auto c = connect(path);
      if (!c) {
        lock.lock();
        // The claimed slot is given back, or each failed connect would shrink the pool for good.
        --open;
        cv.notify_all();
        return std::unexpected(c.error());
      }
      return Lease(this, std::move(*c));
    }
  }

  void give_back(std::unique_ptr<Connection> c) {
    c->last_used = Clock::now();
    std::lock_guard lock(m);
    idle.push_back(std::move(c));
    cv.notify_all();
  }

  ~Pool() { idle.clear(); }
};

GenderDatabase::GenderDatabase(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
GenderDatabase::~GenderDatabase() = default;

const std::string& GenderDatabase::path() const { return pool_->path; }

kv::Result<std::shared_ptr<GenderDatabase>> GenderDatabase::open(const std::string& data_dir) {
  auto pool = std::make_unique<Pool>();
  pool->path = data_dir + "/gender.db";
  std::printf("[GenderDatabase] Opening local DB at: %s\n", pool->path.c_str());
  std::fflush(stdout);
  // The pool's first connection shows at once whether the file can be used.
  auto first = connect(pool->path);
  if (!first) return kv::fail(std::string(kConnectFailed));
  // This connection was made outside acquire, so it is counted by hand before it joins the idle
  // set.
  pool->open = 1;
  pool->give_back(std::move(*first));
  for (const char* statement : kSchema) {
    // Each pass returns its Lease before the next borrows, so the statements run one after
    // another. On failure the Lease is destroyed before the pool.
    auto lease = TRY(pool->acquire());
    TRY(lease->exec(statement));
  }
  return std::shared_ptr<GenderDatabase>(new GenderDatabase(std::move(pool)));
}

kv::Result<std::int64_t> GenderDatabase::count_mappings() {
  auto c = TRY(pool_->acquire());
  sqlite3_stmt* s = TRY(c->prepare("SELECT COUNT(*) FROM gender_mappings"));
  if (!TRY(step(c->db, s))) return kv::fail("no rows returned by a query that expected to return at least one row");
  std::int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return n;
}

kv::Result<std::optional<std::string>> GenderDatabase::lookup_gender(std::string_view name) {
  auto c = TRY(pool_->acquire());
  sqlite3_stmt* s = TRY(c->prepare(kLookup));
  TRY(bind(c->db, s, {{.text = name}}));
  if (!TRY(step(c->db, s))) return std::optional<std::string>{};
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT) {
    sqlite3_reset(s);
    return kv::fail("mismatched types; the column \"gender\" is not TEXT");
  }
  // The text is copied before the reset, because SQLite's column pointer is not valid after it.
  std::string gender(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
  sqlite3_reset(s);
  return std::optional<std::string>(std::move(gender));
}

kv::Result<std::optional<std::int64_t>> GenderDatabase::us_country_id() {
  auto c = TRY(pool_->acquire());
  sqlite3_stmt* s = TRY(c->prepare("SELECT id FROM countries WHERE code = 'US'"));
  if (!TRY(step(c->db, s))) return std::optional<std::int64_t>{};
  if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) {
    sqlite3_reset(s);
    return kv::fail("mismatched types; the column \"id\" is not INTEGER");
  }
  std::int64_t id = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return std::optional<std::int64_t>(id);
}

// A row with the same name and country is replaced. With foreign keys on, a country_id missing
// from countries makes this fail.
kv::Result<void> GenderDatabase::save_mapping(std::string_view name, std::string_view gender, std::int64_t country_id) {
  auto c = TRY(pool_->acquire());
  sqlite3_stmt* s = TRY(c->prepare(kInsertMapping));
  TRY(bind(c->db, s, {{.text = name}, {.text = gender}, {.number = country_id}}));
  TRY(step(c->db, s));
  return {};
}

kv::Result<std::int64_t> GenderDatabase::sync_from_remote(pg::Pool& app_pool) {
  namespace gm = app_db::gender_mappings;
  std::puts("[GenderDatabase] Starting sync from remote Postgres...");
  auto countries = gm::list_countries(app_pool);
  if (!countries) return kv::fail(pg_text(countries.error()));

  auto c = TRY(pool_->acquire());
  TRY(c->exec("BEGIN"));
  // Rolled back unless the commit below succeeds.
  struct Rollback {
    Connection& c;
    bool done = false;
    // Runs on every early return too. Being declared after the Lease, it is destroyed first, so
    // the transaction has ended before the connection goes back to the pool.
    ~Rollback() {
      if (!done) (void)c.exec("ROLLBACK");
    }
  } rollback{*c};

  // Remote country id -> local id, for the mappings.
  std::unordered_map<std::int64_t, std::int64_t> local_ids;
  for (const auto& country : *countries) {
    auto id = TRY(store_country(*c, country.id, country.code));
    local_ids.emplace(country.id, id);
  }
  std::printf("[GenderDatabase] Synced %zu countries\n", local_ids.size());

  std::int64_t total = 0;
  std::optional<gm::Mapping> after;
  while (true) {
    auto page = gm::page_mappings(app_pool, after, kSyncPage);
    if (!page) return kv::fail(pg_text(page.error()));
    // Fetched again for each page, which costs only a cache lookup. Nothing else calls prepare
    // during the page, so the pointer stays valid through the row loop.
    sqlite3_stmt* insert = TRY(c->prepare(kInsertMapping));
    for (const auto& row : *page) {
      const auto local = local_ids.find(row.country_id);
      if (local == local_ids.end()) continue;  // no such remote country: nothing to refer to
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(insert);
      TRY(bind(c->db, insert, {{.text = row.name}, {.text = row.gender}, {.number = local->second}}));
      TRY(step(c->db, insert));
      ++total;
    }
    // Also drops the statement's active state before the page, whose strings it points to, goes
    // away.
    sqlite3_reset(insert);
    // A short page is the last one. With exactly 100000 remote rows, two full pages are followed
    // by a third, empty one that ends the loop.
    if (page->size() < static_cast<std::size_t>(kSyncPage)) break;
    // The last row becomes the position to continue from. The page is full here, so back() is
    // valid.
    after = std::move(page->back());
    std::printf("[GenderDatabase] Synced %lld rows...\n", static_cast<long long>(total));
  }
  TRY(c->exec("COMMIT"));
  // Set only after COMMIT succeeded; if COMMIT fails, the early return still rolls back.
  rollback.done = true;
  std::printf("[GenderDatabase] Sync complete. Total rows: %lld\n", static_cast<long long>(total));
  std::fflush(stdout);
  return total;
}

}  // namespace db
