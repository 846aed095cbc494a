/*
 * Checks the PostgreSQL server that other tests build on: separate databases, TLS and password
 * checks, failures returned as values, and the environment of its process. The PgServerTest cases
 * share the instance from PgServer::get() and stop in SetUp if it is not available. The last test
 * uses a cluster of its own because it stops and restarts the server.
 */
#include "support/pg_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace test_support {
namespace {

// Replaces the first occurrence; without one the text comes back unchanged, and a case built from
// it would then connect and fail its test.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string without_password(std::string url) {
  auto from = url.find("://") + 3;
  return url.replace(from, url.find('@') - from, PgServer::get().user());
}

class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg().available()) << pg().start_error();
  }
  static PgServer& pg() { return PgServer::get(); }
};

TEST_F(PgServerTest, FreshDatabasesTakeFixturesOverTls) {
  // The same name is asked for twice on purpose: the server must still give two databases.
  std::string a = pg().create_database("Fixture-A");
  std::string b = pg().create_database("Fixture-A");
  ASSERT_NE(a, b);
  EXPECT_NE(a.find("sslmode=require"), std::string::npos);

  ASSERT_TRUE(PgServer::exec(a, "CREATE TABLE t (id int PRIMARY KEY, name text);"
                                "INSERT INTO t VALUES (1, 'one'), (2, NULL);"));
  EXPECT_EQ(PgServer::query_value(a, "SELECT count(*) FROM t"), "2");
  // A NULL reads as an empty string, not as an error.
  EXPECT_EQ(PgServer::query_value(a, "SELECT name FROM t WHERE id = 2"), "");
  // Asks the server about this very session, since the URL's sslmode alone does not prove
  // encryption.
  EXPECT_EQ(PgServer::query_value(a, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "t");

  // The second database is empty: fixtures do not leak between them.
  auto missing = PgServer::query_value(b, "SELECT count(*) FROM t");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("does not exist"), std::string::npos) << missing.error().text;

  pg().drop_database(a);
  auto gone = PgServer::exec(a, "SELECT 1");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text.find("does not exist"), std::string::npos) << gone.error().text;
  pg().drop_database(b);
}

// TCP connections need TLS and the right password; nothing is trusted.
TEST_F(PgServerTest, RejectsPlainTextAndBadPasswords) {
  const std::string good = pg().url("postgres");
  const std::string auth = pg().user() + ":";
  const struct {
    const char* name;
    std::string url;
    const char* error_part;
  } cases[] = {
      {"no TLS", replaced(good, "sslmode=require", "sslmode=disable"), "no encryption"},
      {"wrong password", replaced(good, auth, auth + "wrong"), "password authentication failed"},
      {"no password", without_password(good), "no password supplied"},
  };
  for (const auto& c : cases) {
    auto r = PgServer::exec(c.url, "SELECT 1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << c.name << ": " << r.error().text;
  }
}

TEST_F(PgServerTest, FailuresAreErrorValues) {
  auto bad_sql = PgServer::exec(pg().url("postgres"), "SELEC 1");
  ASSERT_FALSE(bad_sql);
  EXPECT_NE(bad_sql.error().text.find("syntax error"), std::string::npos) << bad_sql.error().text;

  auto start = std::chrono::steady_clock::now();
  auto closed = PgServer::exec(PgServer::unreachable_url(), "SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().text.find("refused"), std::string::npos) << closed.error().text;
  // A closed port must be refused promptly, not run into a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The environment given to an own cluster is its server's (the postmaster's, which every
// session's process inherits), also once stopped and started again.
TEST(PgServerOwnCluster, ItsServerStartsWithTheEnvironmentGiven) {
  auto own = PgServer::own_cluster({"KV_TEST_SERVER_MARK=given"});
  ASSERT_TRUE(own->available()) << own->start_error();
  // Takes the server's process id from the first line of postmaster.pid, afresh on each call, so
  // it also finds the process after a restart. The environment is searched as bytes because its
  // entries are separated by NUL, which text cannot hold. A failed query returns its error text,
  // which then shows in the comparison.
  const auto has = [&](const std::string& entry) -> std::string {
    auto found = PgServer::query_value(
        own->url("postgres"),
        "SELECT position(convert_to('" + entry + "', 'UTF8') IN pg_read_binary_file('/proc/' || "
        "split_part(pg_read_file('postmaster.pid'), E'\\n', 1) || '/environ')) > 0");
    return found ? *found : found.error().text;
  };
  EXPECT_EQ(has("KV_TEST_SERVER_MARK=given"), "t");
  EXPECT_EQ(has("KV_TEST_SERVER_MARK=other"), "f");
  ASSERT_TRUE(own->stop());
  ASSERT_TRUE(own->start());
  EXPECT_EQ(has("KV_TEST_SERVER_MARK=given"), "t");
}

}  // namespace
}  // namespace test_support
