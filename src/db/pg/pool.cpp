/*
 * Hands out libpq connections under a limit, runs statements on them and turns results and
 * failures into typed values. Pool::acquire waits its turn in a ticket queue, then wraps an idle
 * or new connection in a Conn, whose destructor gives it back through release. Conn::exec asks the
 * thread's write watch first, sends the text through exec_unwatched, then reports a change or an
 * unknown outcome. A Transaction holds one Conn from BEGIN to its end. One mutex guards the pool's
 * queue, idle list and count; acquire lets go of it while it checks or opens a connection.
 */
#include "db/pg/pool.h"
#include "db/pg/lost.h"

#include "core/settings.h"
#include "core/write_watch.h"
#include "db/pg/with_list.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace db::pg {
namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// The client's own texts may repeat themselves over several lines ("server closed the
// connection unexpectedly" and its hint, twice): the first line says it.
std::string first_line(const char* text) {
  std::string s = text ? text : "";
  return trimmed(s.substr(0, s.find('\n')));
}

// Must run before PQclear, as it reads fields of `r`. An error made by the client itself, such as
// a lost connection, carries no server fields, so the text falls back to the result's message,
// then the connection's. `r` may be null.
PgError result_error(const PGresult* r, pg_conn* c) {
  PgError e;
  if (r) {
    if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) e.message = primary;
    if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.sqlstate = state;
    if (e.message.empty()) e.message = first_line(PQresultErrorMessage(r));
  }
  if (e.message.empty() && c) e.message = first_line(PQerrorMessage(c));
  if (e.message.empty()) e.message = "unknown database error";
  // Class 08 (connection exception) and the server shutting down or not taking connections.
  e.connection_failed = (c && PQstatus(c) != CONNECTION_OK) || e.sqlstate.starts_with("08") ||
                        e.sqlstate == "57P01" || e.sqlstate == "57P02" || e.sqlstate == "57P03";
  // 57014 query cancelled, 55P03 lock not available, class 40 transaction rollback (deadlock,
  // serialization), class 53 insufficient resources.
  e.interrupted = e.sqlstate == "57014" || e.sqlstate == "55P03" || e.sqlstate.starts_with("40") ||
                  e.sqlstate.starts_with("53");
  return e;
}

// The passwords a connection URL or key/value string may carry: the user-info part of a URI
// (up to the first and up to the last '@') and every "password=" value.
std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> secrets;
  // Empty values are dropped: a search for an empty text matches at every position, so
  // mask_secrets would not end.
  auto add = [&](std::string_view s) {
    if (!s.empty()) secrets.emplace_back(s);
  };
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto rest = url.substr(scheme + 3);
    // A password may itself hold an '@', so both readings are kept. For "u:p@ss@host" the first
    // '@' gives "p" and the last gives "p@ss".
    for (auto at : {rest.find('@'), rest.rfind('@')}) {
      if (at == std::string_view::npos) continue;
      auto userinfo = rest.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) add(userinfo.substr(colon + 1));
    }
  }
  // Lower-casing goes byte by byte, so a position found in `lower` is the same position in `url`,
  // from which the value is taken in its own case.
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (auto at = lower.find("password"); at != std::string::npos; at = lower.find("password", at + 1)) {
    // 8 is the length of "password". The search also matches inside longer keys, such as
    // "sslpassword"; a match without '=' after it is passed over.
    auto pos = at + 8;
    while (pos < url.size() && (url[pos] == ' ' || url[pos] == '\t')) ++pos;
    if (pos >= url.size() || url[pos] != '=') continue;
    ++pos;
    while (pos < url.size() && (url[pos] == ' ' || url[pos] == '\t')) ++pos;
    if (pos < url.size() && url[pos] == '\'') {
      auto close = url.find('\'', pos + 1);
      add(url.substr(pos + 1, close == std::string_view::npos ? std::string_view::npos : close - pos - 1));
    }
    // A quoted value also gets this second, unquoted reading: 'a b' yields both "a b" and "'a".
    auto end = url.find_first_of(" \t\r\n&", pos);
    add(url.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
  }
  // Longest first: if "p" were masked before "p@ss", the text would become "***@ss" and the longer
  // password would no longer be found.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

// `message` with every password of `url` replaced by "***".
std::string mask_secrets(std::string message, std::string_view url) {
  for (const auto& secret : url_secrets(url)) {
    // The search resumes after the three inserted characters. From `at` itself, a password of "*"
    // would match its own replacement without end.
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "***");
    }
  }
  return message;
}

// Server notices ("relation ... already exists, skipping") are not printed.
void ignore_notice(void*, const char*) {}

// PQstatus only tells what the client last noticed, so a round trip is needed to find a connection
// that the server dropped while it lay idle.
bool alive(pg_conn* c) {
  if (PQstatus(c) != CONNECTION_OK) return false;
  PGresult* r = PQexec(c, "");
  bool ok = r && PQresultStatus(r) == PGRES_EMPTY_QUERY;
  PQclear(r);
  return ok;
}

}  // namespace

std::optional<std::string> check_url(std::string_view url) {
  // libpq takes a blank string as valid and would connect with its defaults, so it is refused
  // here.
  if (url.find_first_not_of(" \t\r\n") == std::string_view::npos) return "empty connection URL";
  char* err = nullptr;
  std::string text(url);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (!opts) {
    // The text is copied before PQfreemem releases it; `err` stays null when libpq could not
    // allocate a message.
    std::string message = err ? trimmed(err) : "invalid connection URL";
    PQfreemem(err);
    return mask_secrets(std::move(message), url);
  }
  PQconninfoFree(opts);
  return std::nullopt;
}

// ---- Params ----

Params& Params::add(std::string_view v) {
  values_.emplace_back(std::string(v));
  return *this;
}
Params& Params::add(std::int64_t v) {
  values_.emplace_back(std::to_string(v));
  return *this;
}
Params& Params::add(double v) {
  // fmt writes the shortest text that reads back as the same double: 0.1 is sent as "0.1", without
  // the fixed six decimals of std::to_string.
  values_.emplace_back(fmt::format("{}", v));
  return *this;
}
Params& Params::add(bool v) {
  // PostgreSQL accepts these words as input but answers with "t" and "f", which is what
  // Rows::boolean reads.
  values_.emplace_back(v ? "true" : "false");
  return *this;
}
Params& Params::add_null() {
  values_.emplace_back(std::nullopt);
  return *this;
}

// ---- Rows ----

Rows::Rows(pg_result* r) : r_(r) {}
Rows::Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}
Rows::~Rows() { PQclear(r_); }

int Rows::size() const { return r_ ? PQntuples(r_) : 0; }
int Rows::columns() const { return r_ ? PQnfields(r_) : 0; }
bool Rows::is_null(int row, int col) const { return PQgetisnull(r_, row, col) == 1; }
// The view points into the result and is valid only while this Rows holds it. NULL reads as an
// empty text here, so the typed readers ask is_null first.
std::string_view Rows::raw(int row, int col) const {
  return {PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col))};
}
std::int64_t Rows::affected() const {
  // PQcmdTuples gives an empty text for commands that count no rows, such as CREATE TABLE; that
  // becomes 0.
  const char* n = r_ ? PQcmdTuples(r_) : "";
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

namespace {
// Leaves sqlstate empty and connection_failed false, so a decoding failure is not taken for a
// server error or a lost connection.
PgError column_error(const pg_result* r, int col, std::string_view what) {
  const char* name = r ? PQfname(r, col) : nullptr;
  return PgError{fmt::format("error occurred while decoding column {}: {}", name ? name : std::to_string(col), what), {}};
}

template <class T>
PgResult<T> parse_number(const pg_result* r, int col, std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12abc" stops at 'a' and fails, as does "1.5" read as an
  // integer. A value out of range, such as 3000000000 for int32, fails through `ec`.
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected(column_error(r, col, "not a number"));
  return v;
}
}  // namespace

PgResult<std::string> Rows::text(int row, int col) const {
  if (is_null(row, col)) return std::unexpected(column_error(r_, col, "unexpected null"));
  return std::string(raw(row, col));
}
PgResult<std::optional<std::string>> Rows::opt_text(int row, int col) const {
  if (is_null(row, col)) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(raw(row, col)));
}
PgResult<std::int64_t> Rows::int64(int row, int col) const {
  if (is_null(row, col)) return std::unexpected(column_error(r_, col, "unexpected null"));
  return parse_number<std::int64_t>(r_, col, raw(row, col));
}
PgResult<std::optional<std::int64_t>> Rows::opt_int64(int row, int col) const {
  if (is_null(row, col)) return std::optional<std::int64_t>{};
  return TRY(int64(row, col));
}
PgResult<std::int32_t> Rows::int32(int row, int col) const {
  if (is_null(row, col)) return std::unexpected(column_error(r_, col, "unexpected null"));
  return parse_number<std::int32_t>(r_, col, raw(row, col));
}
PgResult<double> Rows::float64(int row, int col) const {
  if (is_null(row, col)) return std::unexpected(column_error(r_, col, "unexpected null"));
  return parse_number<double>(r_, col, raw(row, col));
}
PgResult<std::optional<double>> Rows::opt_float64(int row, int col) const {
  if (is_null(row, col)) return std::optional<double>{};
  return TRY(float64(row, col));
}
PgResult<bool> Rows::boolean(int row, int col) const {
  if (is_null(row, col)) return std::unexpected(column_error(r_, col, "unexpected null"));
  auto s = raw(row, col);
  if (s == "t") return true;
  if (s == "f") return false;
  return std::unexpected(column_error(r_, col, "not a boolean"));
}
PgResult<std::optional<bool>> Rows::opt_boolean(int row, int col) const {
  if (is_null(row, col)) return std::optional<bool>{};
  return TRY(boolean(row, col));
}

// ---- Pool ----

struct Pool::State {
  std::string conninfo;
  PoolOptions options;
  // Guards the idle list, the queue, the ticket counter, `open` and `closed`. The conninfo and
  // options are set once in the constructor and then only read, so connect_one uses them without
  // the lock.
  mutable std::mutex m;
  std::condition_variable cv;
  struct Idle {
    pg_conn* c;
    Clock::time_point born;
    Clock::time_point last_used;
  };
  std::deque<Idle> idle;
  std::deque<std::uint64_t> waiting;  // tickets in arrival order
  std::uint64_t next_ticket = 0;
  // Counts idle and borrowed connections and those still being opened or checked; acquire compares
  // it with max_connections.
  std::size_t open = 0;
  bool closed = false;
};

Pool::Pool(std::string conninfo, PoolOptions options) : s_(std::make_unique<State>()) {
  s_->conninfo = std::move(conninfo);
  s_->options = options;
}

Pool::~Pool() {
  // Each Conn holds a shared_ptr to its pool, so no connection is still borrowed when this runs.
  for (auto& i : s_->idle) PQfinish(i.c);
}

namespace {

constexpr long kDefaultStatementTimeoutSeconds = 300;

// DATABASE_STATEMENT_TIMEOUT_SECONDS (0: no limit), read once; a value that is no whole
// number of seconds keeps the default, with a warning.
long statement_timeout_seconds() {
  static const long seconds = [] {
    auto text = core::env("DATABASE_STATEMENT_TIMEOUT_SECONDS");
    if (!text || text->empty()) return kDefaultStatementTimeoutSeconds;
    long v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be a number: "300s" parses as 300 but leaves the "s", so the default is
    // used.
    if (ec != std::errc() || end != text->data() + text->size() || v < 0 || v > 86'400) {
      std::fprintf(stderr, "[db] DATABASE_STATEMENT_TIMEOUT_SECONDS must be 0 to 86400 seconds; using %ld\n",
                   kDefaultStatementTimeoutSeconds);
      return kDefaultStatementTimeoutSeconds;
    }
    return v;
  }();
  return seconds;
}

}  // namespace

PgResult<pg_conn*> Pool::connect_one() const {
  // connect_timeout takes whole seconds and libpq reads 0 as no limit: 15'000 ms becomes 15, while
  // 500 ms would be cut to 0 and is raised to 1.
  auto timeout_secs = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(s_->options.acquire_timeout).count());
  std::string timeout = std::to_string(timeout_secs);
  // A statement that runs too long is cancelled by the server; a server that stops answering
  // is noticed by TCP keepalives (and unacknowledged sends) instead of pinning the connection.
  std::string options = fmt::format("-c TimeZone=UTC -c statement_timeout={}s", statement_timeout_seconds());
  // The two arrays run in parallel up to the nullptr. The URL comes last, as dbname, and libpq
  // keeps the last value of a repeated keyword, so a connect_timeout=5 in the URL wins over the
  // one computed here.
  const char* keys[] = {"connect_timeout", "options", "application_name", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), options.c_str(), "kestrelvane-browser", "1", "30", "10", "3", "60000",
                          s_->conninfo.c_str(), nullptr};
  pg_conn* c = PQconnectdbParams(keys, values, 1);
  if (!c) return std::unexpected(PgError{"out of memory while connecting", {}, true});
  if (PQstatus(c) != CONNECTION_OK) {
    // PQerrorMessage points into the connection, so the text is copied and masked before PQfinish
    // frees it.
    PgError e{mask_secrets(trimmed(PQerrorMessage(c)), s_->conninfo), {}, true};
    PQfinish(c);
    if (e.message.empty()) e.message = "connection failed";
    return std::unexpected(std::move(e));
  }
  PQsetNoticeProcessor(c, ignore_notice, nullptr);
  return c;
}

PgResult<std::shared_ptr<Pool>> Pool::open(std::string_view url, PoolOptions options) {
  if (auto bad = check_url(url)) return std::unexpected(PgError{"invalid connection URL: " + *bad, {}});
  // acquire calls shared_from_this, so the pool must already belong to a shared_ptr. The
  // connection tested below goes back to the idle list on return and serves the first caller.
  std::shared_ptr<Pool> pool(new Pool(std::string(url), options));
  auto conn = TRY(pool->acquire());
  auto rows = TRY(conn.exec("SELECT 1"));
  return pool;
}

PgResult<Conn> Pool::acquire() {
  auto& s = *s_;
  // Bounds only the wait for a turn; opening a connection afterwards has its own limit in
  // connect_one.
  auto deadline = Clock::now() + s.options.acquire_timeout;
  std::unique_lock lock(s.m);
  if (s.closed) return std::unexpected(PgError{"attempted to acquire a connection on a closed pool", {}, true});
  auto ticket = s.next_ticket++;
  s.waiting.push_back(ticket);
  bool ready = s.cv.wait_until(lock, deadline, [&] {
    // Only the front ticket may go on, and only with an idle connection or a free place. Wake-ups
    // therefore use notify_all: notify_one could wake a later ticket, which would go back to sleep
    // while the front one slept on.
    return s.closed || (s.waiting.front() == ticket && (!s.idle.empty() || s.open < s.options.max_connections));
  });
  // The ticket leaves the queue on time-out and close too, possibly from the middle; left behind,
  // it would block everyone after it. The wake-up lets the new front ticket look again.
  s.waiting.erase(std::find(s.waiting.begin(), s.waiting.end(), ticket));
  s.cv.notify_all();
  if (!ready) return std::unexpected(PgError{"pool timed out while waiting for an open connection", {}, true});
  if (s.closed) return std::unexpected(PgError{"attempted to acquire a connection on a closed pool", {}, true});

  // This caller's turn: an idle connection that passes the check, else a new one. A stale or
  // broken one is closed and its place kept for this caller.
  while (!s.idle.empty()) {
    auto idle = s.idle.front();
    s.idle.pop_front();
    // The check may wait on the network, so it runs unlocked. The connection is off the idle list,
    // so no other caller can take it, yet still counted in `open`, so the limit holds.
    lock.unlock();
    auto now = Clock::now();
    // `born` stays with a connection through every loan, while `last_used` is renewed on return.
    // With the default options, one returned 11 minutes ago is past its idle time of 10 minutes.
    bool expired = now - idle.born > s.options.max_lifetime || now - idle.last_used > s.options.idle_timeout;
    if (!expired && (!s.options.test_before_acquire || alive(idle.c))) return Conn(shared_from_this(), idle.c, idle.born);
    PQfinish(idle.c);
    lock.lock();
    --s.open;
  }
  // The place is taken before the lock is let go: with 4 of 5 open this makes 5, and the next
  // caller waits instead of opening a sixth. A failed connect gives the place back and wakes the
  // queue.
  ++s.open;
  lock.unlock();
  auto c = connect_one();
  if (!c) {
    std::lock_guard relock(s.m);
    --s.open;
    s.cv.notify_all();
    return std::unexpected(std::move(c).error());
  }
  return Conn(shared_from_this(), *c, Clock::now());
}

void Pool::release(pg_conn* c, Clock::time_point born) {
  auto& s = *s_;
  // A connection still inside a transaction would pass its open work and locks to the next
  // borrower; closing it makes the server roll back.
  bool reusable = PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
  std::lock_guard lock(s.m);
  if (reusable && !s.closed) {
    // Returned to the front, where acquire also takes from, so the latest used goes out first and
    // surplus ones age at the back. Their age is checked only when acquire reaches them.
    s.idle.push_front({c, born, Clock::now()});
  } else {
    PQfinish(c);
    --s.open;
  }
  s.cv.notify_all();
}

PgResult<Rows> Pool::exec(std::string_view sql, const Params& params) {
  auto conn = TRY(acquire());
  // The connection goes back to the pool on return; the rows stay readable, since a PGresult does
  // not depend on its connection.
  return conn.exec(sql, params);
}

PgResult<Transaction> Pool::begin() { return Transaction::begin(TRY(acquire())); }

std::shared_ptr<Pool> Pool::sibling(PoolOptions options) const {
  // The new pool has its own limit, queue and closed flag, so closing one leaves the other open.
  // Nothing connects here: a failure shows at the first acquire.
  return std::shared_ptr<Pool>(new Pool(s_->conninfo, options));
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(s_->m);
  return s_->open;
}

void Pool::close() {
  std::lock_guard lock(s_->m);
  s_->closed = true;
  for (auto& i : s_->idle) {
    PQfinish(i.c);
    --s_->open;
  }
  s_->idle.clear();
  // Waiters wake, see `closed` and fail at once instead of sitting out their deadline. Borrowed
  // connections stay counted until release closes them.
  s_->cv.notify_all();
}

// ---- Conn ----

namespace {
// The innermost LostStatements alive on this thread. Each one keeps the previous in `outer_` and
// restores it, so they must end in reverse order on the thread that made them.
thread_local LostStatements* t_lost = nullptr;
}  // namespace

LostStatements::LostStatements() : outer_(std::exchange(t_lost, this)) {}
LostStatements::~LostStatements() { t_lost = outer_; }

Conn::Conn(std::shared_ptr<Pool> pool, pg_conn* c, Clock::time_point born) : pool_(std::move(pool)), c_(c), born_(born) {}
Conn::Conn(Conn&& o) noexcept : pool_(std::move(o.pool_)), c_(std::exchange(o.c_, nullptr)), born_(o.born_) {}
Conn::~Conn() {
  if (c_ && pool_) pool_->release(c_, born_);
}

namespace {

// A statement whose status names a change of rows (with rows changed) or of the schema.
bool changed_data(PGresult* r) {
  // The status looks like "INSERT 0 3" or "UPDATE 0": the first word is the verb, and the row
  // count tells that the second changed nothing.
  const std::string_view status = PQcmdStatus(r);
  const std::string_view verb = status.substr(0, status.find(' '));
  for (std::string_view rows : {"INSERT", "UPDATE", "DELETE", "MERGE", "COPY"})
    if (verb == rows) return std::string_view(PQcmdTuples(r)) != "0";
  for (std::string_view schema : {"CREATE", "ALTER", "DROP", "TRUNCATE", "GRANT", "REVOKE", "COMMENT"})
    if (verb == schema) return true;
  return false;
}

}  // namespace

PgResult<Rows> Conn::exec(std::string_view sql, const Params& params) {
  // The command on this thread may be refused before it writes: then nothing is sent.
  if (auto refused = core::write_refusal()) return std::unexpected(PgError{std::string(*refused), {}});
  // Taken while the connection is sound: libpq forgets it once the connection broke.
  const int server_pid = t_lost ? PQbackendPID(c_) : 0;
  auto done = exec_unwatched(sql, params);
  // A WITH that deletes rows and ends in SELECT has the status "SELECT n", so the text is searched
  // as well. An error from the server means the statement had no effect; a lost connection leaves
  // that open, so it counts as a write.
  if (done ? changed_data(done->r_) || has_modifying_with(sql) : done.error().connection_failed) core::note_write();
  if (!done && done.error().connection_failed && t_lost && server_pid > 0) t_lost->pids_.push_back(server_pid);
  return done;
}

PgResult<Rows> Conn::exec_unwatched(std::string_view sql, const Params& params) {
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  // `values` points into the strings of `params`, which must stay unchanged until the call
  // returns. Its size plus one is the number of the current parameter: with two already stored,
  // the message names $3.
  for (const auto& v : params.values()) {
    // The client sends text parameters as C strings: a NUL would silently cut the value.
    if (v && v->find('\0') != std::string::npos)
      return std::unexpected(PgError{
          fmt::format("parameter ${} holds a NUL character (\\u0000), which text cannot store", values.size() + 1),
          {}});
    values.push_back(v ? v->c_str() : nullptr);
  }
  // No types are given, so the server infers them from the statement. The last 0 asks for results
  // as text, the form that the readers of Rows parse.
  PGresult* r = PQexecParams(c_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return Rows(r);
  auto e = result_error(r, c_);
  PQclear(r);
  return std::unexpected(std::move(e));
}

PgResult<void> Conn::exec_script(std::string_view sql) {
  if (auto refused = core::write_refusal()) return std::unexpected(PgError{std::string(*refused), {}});
  std::string text(sql);
  // PQexec accepts several statements in one text, which PQexecParams does not. It stops at the
  // first that fails and returns only the last result.
  PGresult* r = PQexec(c_, text.c_str());
  auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  // A script's statements are not told apart: it may have changed anything.
  core::note_write();
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    PQclear(r);
    return {};
  }
  auto e = result_error(r, c_);
  PQclear(r);
  return std::unexpected(std::move(e));
}

PgResult<bool> end_server_processes(Pool& pool, const std::vector<int>& server_pids) {
  std::string pids = "{";
  // Builds an array literal: 12 and 34 become "{12,34}" once the brace is closed below. An empty
  // list gives "{}", which matches no process.
  for (int pid : server_pids) pids += (pids.size() > 1 ? "," : "") + std::to_string(pid);
  auto left = TRY(pool.exec("SELECT pid, pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE pid = ANY($1::int[]) AND pid <> pg_backend_pid()",
                            Params().add(pids + "}")));
  // The rows are the processes that were still there and have now been sent the signal. True means
  // none was left; after false, a later call can tell whether they have gone.
  return left.size() == 0;
}

// ---- Transaction ----

Transaction::Transaction(Conn conn) : conn_(std::move(conn)) {}
// The moved-from object keeps an engaged `conn_` without a connection; clearing its `open_` stops
// its destructor from sending ROLLBACK there.
Transaction::Transaction(Transaction&& o) noexcept : conn_(std::move(o.conn_)), open_(std::exchange(o.open_, false)) {}

Transaction::~Transaction() {
  // The result is ignored: if the ROLLBACK fails, the connection is not idle and release closes
  // it.
  if (open_ && conn_) (void)conn_->exec_unwatched("ROLLBACK");
}

PgResult<Transaction> Transaction::begin(Conn conn) {
  Transaction tx(std::move(conn));
  if (auto r = tx.conn_->exec("BEGIN"); !r) {
    tx.open_ = false;  // nothing to roll back; a broken connection is closed on return
    return std::unexpected(std::move(r).error());
  }
  return tx;
}

PgResult<Rows> Transaction::exec(std::string_view sql, const Params& params) {
  // After the end of the transaction a statement would run on its own and take effect at once, so
  // it is refused.
  if (!open_) return std::unexpected(PgError{"transaction already finished", {}});
  return conn_->exec(sql, params);
}

PgResult<void> Transaction::commit() {
  if (!open_) return std::unexpected(PgError{"transaction already finished", {}});
  // COMMIT of an aborted transaction answers "ROLLBACK" without an error: check first.
  if (PQtransactionStatus(conn_->c_) == PQTRANS_INERROR) {
    open_ = false;
    (void)conn_->exec_unwatched("ROLLBACK");
    return std::unexpected(PgError{"transaction rolled back: a statement in it failed", {}});
  }
  // Cleared first, so the destructor sends no ROLLBACK whatever COMMIT answers. If the write watch
  // refuses the COMMIT, the connection is still in its transaction and release closes it, which
  // undoes the work.
  open_ = false;
  TRY(conn_->exec("COMMIT"));
  return {};
}

}  // namespace db::pg
