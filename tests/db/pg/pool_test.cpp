// The pool's promises against a real PostgreSQL: its bound, its queue, its checks before
// hand-out, transactions, and error texts without passwords.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/pg/pool.h"
#include "db/pg/sqlstate.h"
#include "support/pg_server.h"
#include "support/write_watch.h"

using namespace std::chrono_literals;
using db::pg::Conn;
using db::pg::Params;
using db::pg::Pool;
using db::pg::PoolOptions;
using test_support::PgServer;

namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
    url_ = PgServer::get().create_database("pool");
  }
  void TearDown() override { PgServer::get().drop_database(url_); }

  std::shared_ptr<Pool> open(std::size_t max, std::chrono::milliseconds timeout = 5s) {
    PoolOptions options;
    options.max_connections = max;
    options.acquire_timeout = timeout;
    auto pool = Pool::open(url_, options);
    EXPECT_TRUE(pool) << pool.error().message;
    return pool ? *pool : nullptr;
  }

  static std::int64_t backend_pid(Conn& conn) {
    auto rows = conn.exec("SELECT pg_backend_pid()");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? rows->int64(0, 0).value_or(-1) : -1;
  }

  std::string url_;
};

TEST_F(PoolTest, NeverOpensMoreThanMaxAndTimesOutWithItsText) {
  auto pool = open(2, 300ms);
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_NE(backend_pid(*a), backend_pid(*b));

  auto started = std::chrono::steady_clock::now();
  auto c = pool->acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "pool timed out while waiting for an open connection");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(pool->open_connections(), 2u);
  auto sessions = PgServer::query_value(
      url_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kestrelvane-browser' AND datname = current_database()");
  EXPECT_EQ(sessions, "2");
}

// A returned connection goes to the waiter that came first, and is reused rather than reopened.
TEST_F(PoolTest, WaitersAreServedInArrivalOrderWithTheReturnedConnection) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::int64_t held_pid = backend_pid(*held);

  std::mutex m;
  std::vector<int> order;
  std::vector<std::int64_t> pids;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn) << conn.error().message;
      auto pid = backend_pid(*conn);
      std::lock_guard lock(m);
      order.push_back(i);
      pids.push_back(pid);
    });
    std::this_thread::sleep_for(100ms);  // each waiter queued before the next arrives
  }
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty()) << "a waiter got a connection while the only one was held";
  }
  { auto returned = std::move(*held); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pids, std::vector<std::int64_t>(4, held_pid));
  EXPECT_EQ(pool->open_connections(), 1u);
}

// A connection that cannot be reused (server ended it, or it came back mid-transaction) is
// closed, and the next caller gets a working one.
TEST_F(PoolTest, UnusableConnectionsAreNotHandedOut) {
  struct Case {
    const char* name;
    bool terminate_after_return;  // else: returned inside a transaction
  };
  for (const Case& c : {Case{"terminated by the server", true}, Case{"returned inside a transaction", false}}) {
    SCOPED_TRACE(c.name);
    auto pool = open(1);
    ASSERT_TRUE(pool);
    std::int64_t first_pid = 0;
    {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn);
      first_pid = backend_pid(*conn);
      if (!c.terminate_after_return) {
        ASSERT_TRUE(conn->exec("BEGIN"));
        ASSERT_TRUE(conn->exec("CREATE TABLE half_done (id int)"));
      }
    }
    if (c.terminate_after_return) {
      ASSERT_TRUE(PgServer::exec(url_, "SELECT pg_terminate_backend(" + std::to_string(first_pid) + ")"));
      for (int i = 0; i < 50; ++i) {
        auto left = PgServer::query_value(url_, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(first_pid));
        if (left && *left == "0") break;
        std::this_thread::sleep_for(20ms);
      }
    }
    auto next = pool->acquire();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(backend_pid(*next), first_pid);
    EXPECT_EQ(pool->open_connections(), 1u);
    auto half = next->exec("SELECT to_regclass('half_done') IS NULL");
    ASSERT_TRUE(half);
    EXPECT_EQ(half->boolean(0, 0), true) << "the abandoned transaction was committed";
  }
}

TEST_F(PoolTest, TransactionsCommitOrRollBack) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->exec("CREATE TABLE t (id int PRIMARY KEY)"));
  auto count = [&] { return pool->exec("SELECT count(*) FROM t")->int64(0, 0).value_or(-1); };

  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES ($1)", Params().add(std::int64_t{1})));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit()) << "a finished transaction commits twice";
  }
  EXPECT_EQ(count(), 1);

  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (2)"));
  }  // dropped without commit
  EXPECT_EQ(count(), 1);

  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (3)"));
    EXPECT_FALSE(tx->exec("INSERT INTO t VALUES (1)"));  // duplicate key aborts the transaction
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "transaction rolled back: a statement in it failed");
  }
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(pool->open_connections(), 1u) << "a rolled-back connection is reused";
}

// A NUL inside a text parameter would be cut there by the client: every way of running a
// statement refuses it with one text, stores nothing and leaves the connection usable.
TEST_F(PoolTest, TextParametersWithANulAreRefusedAndNothingIsStored) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->exec("CREATE TABLE letters (body text)"));
  const std::string insert = "INSERT INTO letters VALUES ($2), ($1)";
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"NUL in the middle", "Dear Sir\0, hidden"s},
      {"NUL first", "\0tail"s},
      {"NUL last", "head\0"s},
  };
  const std::string expected = "parameter $2 holds a NUL character (\\u0000), which text cannot store";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto params = Params().add("plain").add(c.value);
    auto direct = pool->exec(insert, params);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, expected);

    auto conn = pool->acquire();
    ASSERT_TRUE(conn) << conn.error().message;
    auto borrowed = conn->exec(insert, params);
    ASSERT_FALSE(borrowed);
    EXPECT_EQ(borrowed.error().message, expected);
    auto tx = db::pg::Transaction::begin(std::move(*conn));
    ASSERT_TRUE(tx) << tx.error().message;
    auto inside = tx->exec(insert, params);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().message, expected);
    ASSERT_TRUE(tx->exec("INSERT INTO letters VALUES ($1)", Params().add("kept")));
    ASSERT_TRUE(tx->commit());
  }
  auto rows = pool->exec("SELECT string_agg(body, '|') FROM letters");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->text(0, 0).value_or(""), "kept|kept|kept");
  // Other unusual text and NULL still go through unchanged.
  auto echoed = pool->exec("SELECT $1::text, $2::text IS NULL", Params().add("\u00e9\t\\0").add_null());
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->text(0, 0).value_or(""), "\u00e9\t\\0");
  EXPECT_EQ(echoed->boolean(0, 1).value_or(false), true);
}

// How a failure is told apart by the SQLSTATE PostgreSQL reports: raised by the server on a
// connection that stays open, so that only the code can say so. A connection exception or a
// server going down is a lost connection; a cancelled statement, a lock not had, a deadlock or
// serialization failure and a lack of resources stopped the statement; an object already there,
// missing or of another definition, and a row a key or constraint refuses, are the database's
// other shape; any other error of the statement, the data or the server is none of these.
TEST_F(PoolTest, FailuresAreToldApartByTheirSqlstate) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  const struct {
    const char* sqlstate;
    bool connection_failed, interrupted, other_shape = false, away = false;
  } cases[] = {
      {"08000", true, false, false, true}, {"08006", true, false, false, true}, {"57P01", true, false, false, true},
      {"57P02", true, false, false, true}, {"57P03", true, false, false, true}, {"57014", false, true},
      {"55P03", false, true},              {"40001", false, true},              {"40P01", false, true},
      {"53100", false, true},              {"53200", false, true},              {"53300", false, true, false, true},
      {"42P07", false, false, true},       {"42701", false, false, true},       {"42703", false, false, true},
      {"42P01", false, false, true},       {"42809", false, false, true},       {"42804", false, false, true},
      {"42P16", false, false, true},       {"23505", false, false, true},       {"23514", false, false, true},
      {"22P02", false, false},             {"42501", false, false},             {"42601", false, false},
      {"25006", false, false},             {"57000", false, false},             {"58030", false, false},
      {"XX000", false, false},             {"P0001", false, false},             {"57P04", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sqlstate);
    auto raised = pool->exec(std::string("DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '") + c.sqlstate +
                             "'; END $$");
    ASSERT_FALSE(raised);
    EXPECT_EQ(raised.error().sqlstate, c.sqlstate);
    EXPECT_EQ(raised.error().message, "raised");
    EXPECT_EQ(raised.error().connection_failed, c.connection_failed);
    EXPECT_EQ(raised.error().interrupted, c.interrupted);
    EXPECT_EQ(db::pg::other_shape(raised.error()), c.other_shape);
    EXPECT_EQ(db::pg::database_away(raised.error()), c.away);
    EXPECT_TRUE(pool->exec("SELECT 1")) << "the connection stays usable";
  }

  // The server ending the pool's session while a statement runs (here the statement itself).
  auto ended = pool->exec("SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(ended);
  // Over TLS the client may see the connection close before the server's 57P01 text.
  EXPECT_TRUE(ended.error().sqlstate == "57P01" || ended.error().sqlstate.empty()) << ended.error().sqlstate;
  EXPECT_TRUE(ended.error().connection_failed) << ended.error().message;
  EXPECT_FALSE(ended.error().interrupted);
  EXPECT_TRUE(db::pg::database_away(ended.error()));
  EXPECT_TRUE(pool->exec("SELECT 1")) << "the next statement gets a new connection";
}

// Malformed URLs and refused logins: the client's complaint, never the password.
TEST_F(PoolTest, ErrorTextsNeverCarryThePassword) {
  const std::string secret = "Sup3r-S3cret";
  const std::string host = PgServer::get().host() + ":" + std::to_string(PgServer::get().port());
  const std::string user = PgServer::get().user();
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"unclosed IPv6 bracket", "postgresql://kv:" + secret + "@[::1/db"},
      {"bad character after host", "postgresql://kv:" + secret + "@host!x/db"},
      {"bad percent escape in password", "postgresql://kv:" + secret + "%zz@localhost/db"},
      {"space in URL", "postgresql://kv:" + secret + "@localhost/db?sslmode=require x"},
      {"bad query parameter", "postgresql://kv@localhost/db?password=" + secret + "&nonsense"},
      {"key/value string", "host=localhost password=" + secret + " dbname"},
      {"quoted key/value password", "host=localhost password='" + secret + "' port=x1"},
      {"wrong password", "postgresql://" + user + ":" + secret + "@" + host + "/postgres?sslmode=require"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::open(c.url);
    ASSERT_FALSE(pool);
    EXPECT_FALSE(pool.error().message.empty());
    EXPECT_EQ(pool.error().message.find("S3cret"), std::string::npos) << pool.error().message;
    if (auto bad = db::pg::check_url(c.url)) {
      EXPECT_EQ(bad->find("S3cret"), std::string::npos) << *bad;
    }
  }
}

}  // namespace

namespace {

// Set before any connection of this binary is made (the setting is read once).
const bool kShortStatements = (::setenv("DATABASE_STATEMENT_TIMEOUT_SECONDS", "3", 1), true);

// A statement that runs past the setting is cancelled by the server instead of holding its
// connection; the connection stays usable.
TEST_F(PoolTest, StatementsEndAtTheStatementTimeOut) {
  ASSERT_TRUE(kShortStatements);
  auto pool = open(1);
  ASSERT_TRUE(pool);
  auto shown = pool->exec("SHOW statement_timeout");
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->text(0, 0).value_or(""), "3s");
  auto slept = pool->exec("SELECT pg_sleep(30)");
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().sqlstate, "57014") << slept.error().message;
  EXPECT_TRUE(slept.error().interrupted);
  EXPECT_FALSE(slept.error().connection_failed);
  EXPECT_TRUE(pool->exec("SELECT 1"));
}

// The write watch hears of every statement that changed rows, also one whose change is in its
// WITH list while its status names only the main part (a SELECT, or an INSERT of no rows), and
// of none that only reads or locks rows, whatever words its literals, quoted names and comments
// hold. Whether rows changed is read from PostgreSQL; a WITH list that changed nothing may still
// be heard of ("may have").
TEST_F(PoolTest, TheWriteWatchHearsOfEveryStatementThatChangedRows) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->exec("CREATE TABLE t (id int PRIMARY KEY, v text)"));
  ASSERT_TRUE(pool->exec("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  auto rows = [&] { return std::string(pool->exec("SELECT string_agg(id || v, ',' ORDER BY id) FROM t")->raw(0, 0)); };
  struct Case {
    const char* sql;
    bool heard;
  } cases[] = {
      {"WITH stored AS (\nINSERT INTO t (id, v) VALUES (4, 'd')\nON CONFLICT (id) DO UPDATE SET v = excluded.v\n"
       "RETURNING id, v)\nSELECT s.id, s.v, o.v FROM stored s LEFT JOIN t o ON o.id = s.id",
       true},
      {"with gone as (delete from t where id = 4 returning 1) select count(*) from gone", true},
      {"WITH a AS (SELECT 1), \"changed\" AS (UPDATE t SET v = 'bb' WHERE id = 2 RETURNING id) SELECT * FROM a", true},
      {"WITH gone AS (DELETE FROM t WHERE id = 3 RETURNING id, v) INSERT INTO t SELECT id, v FROM gone WHERE false",
       true},
      {"WITH none AS (DELETE FROM t WHERE false RETURNING 1) SELECT 1", true},
      {"INSERT INTO t SELECT 9, 'z' WHERE false", false},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT 9, 'z' FROM x WHERE false", false},
      {"WITH x AS (SELECT id FROM t FOR UPDATE), y AS (SELECT id FROM t FOR NO KEY UPDATE) SELECT count(*) FROM x, y",
       false},
      {"WITH x AS (SELECT 'DELETE FROM t' AS q, \"update\".id /* UPDATE t /* nested */ SET v = 1 */ "
       "FROM t AS \"update\") SELECT q FROM x -- INSERT INTO t\n",
       false},
      {"WITH x AS (SELECT $$UPDATE t$$ AS q, $tag$ DELETE ) ( $tag$ AS r, E'\\' INSERT' AS s, 'it''s (' AS u) "
       "SELECT q, r, s, u FROM x",
       false},
      {"SELECT v FROM t WHERE id = 1 FOR UPDATE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string before = rows();
    test_support::TestWriteWatch watch;
    {
      core::ScopedWriteWatch on(&watch);
      auto done = pool->exec(c.sql);
      ASSERT_TRUE(done) << done.error().message;
    }
    const bool changed = rows() != before;
    if (changed) EXPECT_TRUE(c.heard) << "the case's rows changed: it must be heard of";
    EXPECT_EQ(watch.writes, c.heard ? 1 : 0);
  }
  // A refusing watch sends nothing: the rows stay as they were.
  const std::string before = rows();
  test_support::TestWriteWatch refusing("refused here");
  {
    core::ScopedWriteWatch on(&refusing);
    auto done = pool->exec("WITH gone AS (DELETE FROM t RETURNING 1) SELECT count(*) FROM gone");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "refused here");
  }
  EXPECT_EQ(rows(), before);
}

}  // namespace
