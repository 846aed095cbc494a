// A PostgreSQL connection pool over libpq: at most `max_connections` open, checked before
// hand-out, waiters served in arrival order; `Transaction` runs statements in one transaction.
// Statements are always parameterised. Thread-safe: any worker thread may acquire and run
// statements; one Conn or Transaction belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct pg_conn;
struct pg_result;

namespace db::pg {

// A client-side failure: connection, time-out, statement or row decoding. `message` is the
// client's or server's text; it never contains the connection password.
struct PgError {
  std::string message;
  std::string sqlstate;  // five characters when the server answered with an error
  // No connection could be had, or it broke during the statement: whether the server ran the
  // statement is unknown.
  bool connection_failed = false;
  // The server stopped the statement for a reason of the moment, not its text or the data it
  // met: cancelled (the statement timeout), a lock not had in time, a deadlock or serialization
  // failure, a lack of resources. The statement took no effect; the same one may succeed later.
  bool interrupted = false;
  std::string text() const { return message; }
};

template <class T>
using PgResult = kv::Result<T, PgError>;

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{15'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
};

// Statement parameters in text form; nullopt is SQL NULL.
class Params {
 public:
  Params() = default;
  Params& add(std::string_view v);
  Params& add(const std::string& v) { return add(std::string_view(v)); }
  Params& add(const char* v) { return add(std::string_view(v)); }
  Params& add(std::int64_t v);
  Params& add(std::int32_t v) { return add(static_cast<std::int64_t>(v)); }
  Params& add(double v);
  Params& add(bool v);
  Params& add_null();
  template <class T>
  Params& add(const std::optional<T>& v) {
    return v ? add(*v) : add_null();
  }
  std::size_t size() const { return values_.size(); }
  const std::vector<std::optional<std::string>>& values() const { return values_; }

 private:
  std::vector<std::optional<std::string>> values_;
};

// The rows of one statement, read strictly by column position.
class Rows {
 public:
  explicit Rows(pg_result* r);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  int size() const;
  int columns() const;
  bool is_null(int row, int col) const;
  std::string_view raw(int row, int col) const;
  std::int64_t affected() const;  // rows changed by INSERT/UPDATE/DELETE

  // Typed reads: NULL in a non-optional column, or text that does not parse, is an error.
  PgResult<std::string> text(int row, int col) const;
  PgResult<std::optional<std::string>> opt_text(int row, int col) const;
  PgResult<std::int64_t> int64(int row, int col) const;
  PgResult<std::optional<std::int64_t>> opt_int64(int row, int col) const;
  PgResult<std::int32_t> int32(int row, int col) const;
  PgResult<double> float64(int row, int col) const;
  PgResult<std::optional<double>> opt_float64(int row, int col) const;
  PgResult<bool> boolean(int row, int col) const;
  PgResult<std::optional<bool>> opt_boolean(int row, int col) const;

 private:
  friend class Conn;
  pg_result* r_ = nullptr;
};

class Pool;
class Transaction;

// A connection borrowed from the pool; goes back when destroyed (closed instead when it is
// broken or still inside a transaction).
class Conn {
 public:
  Conn(std::shared_ptr<Pool> pool, pg_conn* c, std::chrono::steady_clock::time_point born);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  // A parameter holding a NUL character is refused before anything is sent (libpq would cut
  // the value at it); the connection stays usable. The thread's write watch
  // (core/write_watch.h) may refuse the statement before it is sent, and is told of a statement
  // that changed rows or the schema, or whose outcome is unknown.
  PgResult<Rows> exec(std::string_view sql, const Params& params = {});
  // A text of several statements without parameters (schema scripts); watched as a change.
  PgResult<void> exec_script(std::string_view sql);

 private:
  friend class Transaction;
  // exec without the write watch: the roll-backs, which undo and must always run.
  PgResult<Rows> exec_unwatched(std::string_view sql, const Params& params = {});
  std::shared_ptr<Pool> pool_;
  pg_conn* c_;
  std::chrono::steady_clock::time_point born_;
};

// BEGIN on a borrowed connection; ROLLBACK when destroyed without a successful commit(), so a
// failed path never leaves a half transaction behind.
class Transaction {
 public:
  static PgResult<Transaction> begin(Conn conn);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  PgResult<Rows> exec(std::string_view sql, const Params& params = {});
  // COMMIT. When a statement of the transaction failed, rolls back and fails instead.
  PgResult<void> commit();

 private:
  explicit Transaction(Conn conn);
  std::optional<Conn> conn_;
  bool open_ = true;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses the URL, opens one connection and checks it with "SELECT 1". The session time
  // zone is UTC; server notices are not printed. Fails with the client's text; the URL's
  // password never appears in it.
  static PgResult<std::shared_ptr<Pool>> open(std::string_view url, PoolOptions options = {});
  ~Pool();

  PgResult<Conn> acquire();
  // Acquire, run one statement, release.
  PgResult<Rows> exec(std::string_view sql, const Params& params = {});
  // Acquire and BEGIN.
  PgResult<Transaction> begin();

  // A pool of its own on the same database, its connections opened as they are asked for.
  std::shared_ptr<Pool> sibling(PoolOptions options) const;

  std::size_t open_connections() const;
  // Closes idle connections; borrowed ones close when returned.
  void close();

  struct State;

 private:
  friend class Conn;
  Pool(std::string conninfo, PoolOptions options);
  void release(pg_conn* c, std::chrono::steady_clock::time_point born);
  PgResult<pg_conn*> connect_one() const;

  std::unique_ptr<State> s_;
};

// The URL's syntax is checked without connecting: nothing, or the client's complaint (with any
// password of the URL masked).
std::optional<std::string> check_url(std::string_view url);

}  // namespace db::pg
