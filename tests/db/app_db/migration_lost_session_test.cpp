// The set-up's session lost part-way (a connection cut, the server ending it while it waits or
// from inside a statement): the set-up fails with the database error, the version stays, and
// the next start finishes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "migration_fixture.h"
#include "support/cutting_proxy.h"

namespace {

using namespace migration_fixture;
using test_support::CuttingProxy;

// `url` with its server replaced by the proxy's loopback port.
std::string through(const std::string& url, const CuttingProxy& proxy) {
  auto at = url.find('@'), slash = url.find('/', at);
  return url.substr(0, at + 1) + "127.0.0.1:" + std::to_string(proxy.port()) + url.substr(slash);
}

// A connection cut while the texts run, wherever it falls, never leaves a set-up that answers
// success with the version unwritten: it fails with the database error, and the next start
// brings the database from version 3 to the whole current layout.
TEST_F(MigrationTest, AConnectionCutDuringTheSetUpFailsItAndTheNextStartFinishes) {
  ASSERT_TRUE(run_setup(url_).ok);
  const std::string fresh = layout(url_, false);
  const std::string version3 =
      "DROP TABLE storage_changes, storage_processes;"
      "ALTER TABLE storage_usage DROP COLUMN change_number, DROP COLUMN changes_in_flight,"
      " DROP COLUMN change_seen_at, DROP COLUMN recount_owed;"
      "UPDATE schema_metadata SET version = 3";
  sql(version3);
  // What one whole upgrade sends on its only connection.
  std::size_t whole = 0;
  {
    CuttingProxy proxy(PgServer::get().port(), SIZE_MAX);
    ASSERT_NE(proxy.port(), 0);
    auto run = run_setup(through(url_, proxy));
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(version_row(url_), "1,9");
    whole = proxy.first_client_bytes();
  }
  ASSERT_GT(whole, 4096u);

  int failed = 0;
  for (int eighth = 1; eighth < 8; ++eighth) {
    const std::size_t cut_after = whole * eighth / 8;
    SCOPED_TRACE("cut after " + std::to_string(cut_after) + " of " + std::to_string(whole) + " bytes");
    sql(version3);
    CuttingProxy proxy(PgServer::get().port(), cut_after);
    ASSERT_NE(proxy.port(), 0);
    auto run = run_setup(through(url_, proxy));
    EXPECT_TRUE(proxy.cut());
    if (run.ok) {
      // The cut fell on a connection check between statements: every statement ran.
      EXPECT_EQ(version_row(url_), "1,9") << run.err;
      EXPECT_EQ(layout(url_, false), fresh);
      continue;
    }
    ++failed;
    EXPECT_EQ(run.error.rfind("Database error: ", 0), 0u) << run.error;
    EXPECT_EQ(version_row(url_), "1,3");
    auto retry = run_setup(through(url_, proxy));
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.out, std::string(kConnecting) + "Applying app schema (db version 3 -> 9)\n" + kConnected);
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,9");
    EXPECT_EQ(layout(url_, false), fresh);
  }
  EXPECT_GT(failed, 0) << "no cut fell on a statement";
}

// The server ending the set-up's session (as a shutdown of PostgreSQL does) while a statement
// waits: the set-up fails with the server's text and leaves the version at 3.
TEST_F(MigrationTest, ASessionEndedByTheServerFailsTheSetUp) {
  ASSERT_TRUE(run_setup(url_).ok);
  sql("ALTER TABLE storage_usage DROP COLUMN change_number, DROP COLUMN changes_in_flight,"
      " DROP COLUMN change_seen_at, DROP COLUMN recount_owed;"
      "UPDATE schema_metadata SET version = 3");
  // The upgrade's first change of storage_usage waits behind this lock.
  auto holder = db::pg::Pool::open(url_);
  ASSERT_TRUE(holder) << holder.error().message;
  auto tx = (*holder)->begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->exec("LOCK TABLE storage_usage IN ACCESS EXCLUSIVE MODE"));
  auto setup = std::async(std::launch::async, [&] { return run_setup(url_); });
  const std::string pid = waiting_set_up(url_, "ALTER TABLE storage_usage");
  ASSERT_NE(pid, "0") << "the set-up never waited on storage_usage";
  EXPECT_EQ(value(url_, "SELECT pg_terminate_backend(" + pid + ")"), "t");
  ASSERT_TRUE(tx->commit());
  auto run = setup.get();
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error.rfind("Database error: ", 0), 0u) << run.error;
  EXPECT_EQ(run.err, "") << "a lost session is no statement notice";
  EXPECT_EQ(version_row(url_), "1,3");
}

// The session lost at the version read or at a search index (the server ends it once, from
// inside that statement): the set-up fails with the server's text, neither taking the version
// for 0 nor leaving the indexes out with the version written; the next start finishes on 5.
TEST_F(MigrationTest, ASessionLostAtTheVersionReadOrASearchIndexFailsTheSetUp) {
  ASSERT_TRUE(run_setup(url_).ok);
  sql("CREATE FUNCTION end_own_session_once() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
      "IF nextval('session_ends') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
      "RETURN true; END $$;"
      "CREATE FUNCTION end_at_trigram_index() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF current_query() LIKE '%gin_trgm_ops%' THEN PERFORM end_own_session_once(); END IF; END $$");
  const struct {
    const char* name;
    std::string trap, out, repair;
  } cases[] = {
      {"the version read",
       "ALTER TABLE schema_metadata RENAME TO schema_metadata_kept;"
       "CREATE VIEW schema_metadata AS SELECT * FROM schema_metadata_kept WHERE end_own_session_once()",
       kConnecting, "DROP VIEW schema_metadata; ALTER TABLE schema_metadata_kept RENAME TO schema_metadata"},
      {"a search index", "CREATE EVENT TRIGGER end_at_index ON ddl_command_start EXECUTE FUNCTION end_at_trigram_index()",
       std::string(kConnecting) + "Applying app schema (db version 4 -> 9)\n", "DROP EVENT TRIGGER end_at_index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(kVersion4);
    sql("DROP SEQUENCE IF EXISTS session_ends; CREATE SEQUENCE session_ends;" + c.trap);
    auto run = run_setup(url_);
    sql(c.repair);
    EXPECT_FALSE(run.ok);
    // The server's text, or the client's when TLS shows the close first.
    EXPECT_EQ(run.error.rfind("Database error: ", 0), 0u) << run.error;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(value(url_, "SELECT nextval('session_ends')"), "2") << "the session was ended once";
    EXPECT_EQ(version_row(url_), "1,4");

    auto retry = run_setup(url_);
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.out, std::string(kConnecting) + "Applying app schema (db version 4 -> 9)\n" + kConnected);
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,9");
  }
}

}  // namespace
