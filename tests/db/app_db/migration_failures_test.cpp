// Statements that fail: one failing on the database's shape is reported, the texts go on and the
// set-up then fails with its version unwritten; a stopped statement, a server error of another
// kind or an unusable URL ends the set-up with the database's text; the next start finishes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "migration_fixture.h"

namespace {

using namespace migration_fixture;

// A statement failing because of the database's shape (a column or table missing, an object of
// another kind, a key of another type, a row a constraint refuses), other than "already
// exists"/"duplicate", is reported with its text; the texts go on, the set-up fails (the start
// is not ready) and the version stays unwritten so the next start runs it all again.
TEST_F(MigrationTest, FailedStatementsAreReportedAndRetriedAtNextStart) {
  const std::string insert_global =
      "INSERT INTO tenants (id, name, created_at) VALUES ('global', 'Global System Tenant', CURRENT_TIMESTAMP) ON "
      "CONFLICT DO NOTHING";
  const struct {
    const char* name;
    std::string setup, expected_err;
    int failed;  // the statements counted as failed
    std::string repair;
  } cases[] = {
      {"tenants table lacking its columns", "CREATE TABLE tenants (id TEXT PRIMARY KEY)",
       "Schema init notice: column \"name\" of relation \"tenants\" does not exist\n"
       "Statement: " + insert_global + "\n"
       "Schema init notice: column \"created_at\" does not exist\n"
       "Statement: CREATE INDEX IF NOT EXISTS idx_tenants_created_at ON tenants(created_at)\n"
       "Migration notice: column \"name\" of relation \"tenants\" does not exist\n"
       "Statement: " + insert_global + "\n"
       "Search indexes left out: column \"name\" does not exist\n",
       3,
       "ALTER TABLE tenants ADD COLUMN name TEXT NOT NULL, ADD COLUMN address TEXT,"
       " ADD COLUMN created_at TEXT DEFAULT CURRENT_TIMESTAMP, ADD COLUMN updated_at TEXT DEFAULT CURRENT_TIMESTAMP"},
      // The table's creation fails with "type ... already exists" (ignored); its index then fails.
      {"type in the way of a table", "CREATE TYPE zitadel_mappings AS (a int)",
       "Schema init notice: \"zitadel_mappings\" is a composite type\n"
       "Statement: CREATE INDEX IF NOT EXISTS idx_zitadel_mappings_local ON zitadel_mappings(entity_type, local_id)\n",
       1,
       "DROP TYPE zitadel_mappings"},
      {"countries keyed by text", "CREATE TABLE countries (id TEXT PRIMARY KEY, code TEXT NOT NULL UNIQUE)",
       "Schema init notice: foreign key constraint \"gender_mappings_country_id_fkey\" cannot be implemented\n"
       "Statement: CREATE TABLE IF NOT EXISTS gender_mappings (\nname TEXT NOT NULL,\ngender TEXT NOT NULL,\n"
       "country_id INTEGER REFERENCES countries(id),\nPRIMARY KEY (name, country_id)\n)\n"
       "Schema init notice: relation \"gender_mappings\" does not exist\n"
       "Statement: CREATE INDEX IF NOT EXISTS idx_gender_mappings_name ON gender_mappings(name)\n"
       "Migration notice: foreign key constraint \"gender_mappings_country_id_fkey\" cannot be implemented\n"
       "Statement: CREATE TABLE IF NOT EXISTS gender_mappings (\nname TEXT NOT NULL,\ngender TEXT NOT NULL,\n"
       "country_id INTEGER REFERENCES countries(id),\nPRIMARY KEY (name, country_id)\n)\n"
       "Migration notice: relation \"gender_mappings\" does not exist\n"
       "Statement: CREATE INDEX IF NOT EXISTS idx_gender_mappings_name ON gender_mappings(name)\n",
       4,
       "DROP TABLE countries"},
      {"a tenants table refusing the global row",
       "CREATE TABLE tenants (id TEXT PRIMARY KEY CONSTRAINT no_global CHECK (id <> 'global'), name TEXT NOT NULL,"
       " address TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP, updated_at TEXT DEFAULT CURRENT_TIMESTAMP)",
       "Schema init notice: new row for relation \"tenants\" violates check constraint \"no_global\"\n"
       "Statement: " + insert_global + "\n"
       "Migration notice: new row for relation \"tenants\" violates check constraint \"no_global\"\n"
       "Statement: " + insert_global + "\n",
       2,
       "ALTER TABLE tenants DROP CONSTRAINT no_global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgServer::get().drop_database(url_);
    url_ = PgServer::get().create_database("app_schema");
    sql(c.setup);

    auto run = run_setup(url_);
    EXPECT_FALSE(run.ok) << "a set-up with statements failed came up";
    EXPECT_EQ(run.error, "Database error: App schema version not written (" + std::to_string(c.failed) +
                             " statement(s) failed); retrying at next start");
    EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 9)\n");
    EXPECT_EQ(run.err, c.expected_err);
    EXPECT_EQ(version_row(url_), "none");

    sql(c.repair);
    auto retry = run_setup(url_);
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 9)\n" + kConnected);
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,9");
    EXPECT_EQ(value(url_, "SELECT name FROM tenants WHERE id = 'global'"), "Global System Tenant");
  }
}

// A write on tenants held open while the 4 -> 5 set-up runs: its statement that waits on it is
// stopped before it takes effect (cancelled, as the statement timeout does, or denied the lock
// in time). The set-up fails with the server's text instead of going on over a schema left
// short; the version stays 4, and the next start, the write gone, finishes on 5.
TEST_F(MigrationTest, AStatementStoppedBeforeItTookEffectFailsTheSetUp) {
  ASSERT_TRUE(run_setup(url_).ok);
  const std::string database = url_.substr(url_.rfind('/') + 1, url_.find('?') - url_.rfind('/') - 1);
  const struct {
    const char* name;
    std::string before, after;  // settings of the database around the run
    bool cancel;                // cancel the waiting statement from another session
    std::string error;
  } cases[] = {
      {"cancelled", "", "", true, "Database error: canceling statement due to user request"},
      {"lock not granted in time", "ALTER DATABASE " + database + " SET lock_timeout = '300ms'",
       "ALTER DATABASE " + database + " RESET lock_timeout", false,
       "Database error: canceling statement due to lock timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(kVersion4);
    if (!c.before.empty()) sql(c.before);
    auto holder = db::pg::Pool::open(url_);
    ASSERT_TRUE(holder) << holder.error().message;
    auto tx = (*holder)->begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(tx->exec("UPDATE tenants SET name = name WHERE id = 'global'"));
    auto setup = std::async(std::launch::async, [&] { return run_setup(url_); });
    if (c.cancel) {
      const std::string pid = waiting_set_up(url_);
      ASSERT_NE(pid, "0") << "the set-up never waited on the write";
      EXPECT_EQ(value(url_, "SELECT pg_cancel_backend(" + pid + ")"), "t");
      // A set-up that went on would wait again: each later wait is cancelled too, so that it ends.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           setup.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until;) {
        (void)PgServer::query_value(url_, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = "
                                          "current_database() AND application_name = 'kestrelvane-browser' AND "
                                          "wait_event_type = 'Lock'");
      }
    }
    auto run = setup.get();
    ASSERT_TRUE(tx->commit());
    if (!c.after.empty()) sql(c.after);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 4 -> 9)\n");
    EXPECT_EQ(run.err, "") << "a stopped statement is no statement notice";
    EXPECT_EQ(version_row(url_), "1,4");
    EXPECT_EQ(value(url_, "SELECT to_regclass('storage_changes') IS NULL"), "t");

    auto retry = run_setup(url_);
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,9");
    EXPECT_EQ(value(url_, "SELECT to_regclass('storage_changes') IS NOT NULL"), "t");
  }
}

// A statement failing with an error that says nothing of the database's shape (an internal
// error, an I/O error, an error a function raises), here raised by the server at the end of
// `CREATE TABLE storage_changes` of the 4 -> 5 set-up, at the version read or at a search index:
// the set-up fails with the server's text and prints no notice, instead of going on to "ready"
// without the table; the version stays 4 and the next start, the fault gone, finishes on 5.
TEST_F(MigrationTest, AServerErrorOfAnotherKindThanTheShapeFailsTheSetUp) {
  ASSERT_TRUE(run_setup(url_).ok);
  // The trap raises `code` with `message` at the end of a command on `object`, or at the start of
  // a command whose text holds `object`.
  const auto trap = [](const std::string& event, const std::string& object, const std::string& code,
                       const std::string& message) {
    const std::string found = event == "ddl_command_end"
                                  ? "EXISTS (SELECT 1 FROM pg_event_trigger_ddl_commands() WHERE object_identity = '" +
                                        object + "')"
                                  : "current_query() LIKE '%" + object + "%'";
    return "CREATE FUNCTION raise_fault() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN IF " + found +
           " THEN RAISE EXCEPTION '" + message + "' USING ERRCODE = '" + code + "'; END IF; END $$;"
           "CREATE EVENT TRIGGER raise_fault ON " + event + " EXECUTE FUNCTION raise_fault()";
  };
  const std::string applying = std::string(kConnecting) + "Applying app schema (db version 4 -> 9)\n";
  const std::string untrap = "DROP EVENT TRIGGER raise_fault; DROP FUNCTION raise_fault()";
  const struct {
    const char* name;
    std::string trap, out, error, repair;
  } cases[] = {
      {"an internal error at the end of CREATE TABLE storage_changes",
       trap("ddl_command_end", "public.storage_changes", "XX000", "cache lookup failed for relation 16384"), applying,
       "Database error: cache lookup failed for relation 16384", untrap},
      {"an I/O error at the end of CREATE TABLE storage_changes",
       trap("ddl_command_end", "public.storage_changes", "58030", "could not extend file base/1/16384"), applying,
       "Database error: could not extend file base/1/16384", untrap},
      {"a raised error at the end of CREATE TABLE storage_changes",
       trap("ddl_command_end", "public.storage_changes", "P0001", "no new tables today"), applying,
       "Database error: no new tables today", untrap},
      {"an I/O error at the version read",
       "CREATE FUNCTION read_fault() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
       "RAISE EXCEPTION 'could not read block 0 in file base/1/2619' USING ERRCODE = '58030'; END $$;"
       "ALTER TABLE schema_metadata RENAME TO schema_metadata_kept;"
       "CREATE VIEW schema_metadata AS SELECT * FROM schema_metadata_kept WHERE read_fault()",
       kConnecting, "Database error: could not read block 0 in file base/1/2619",
       "DROP VIEW schema_metadata; DROP FUNCTION read_fault();"
       "ALTER TABLE schema_metadata_kept RENAME TO schema_metadata"},
      {"an internal error at a search index",
       trap("ddl_command_start", "gin_trgm_ops", "XX000", "unexpected index state"), applying,
       "Database error: unexpected index state", untrap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(kVersion4);
    sql(c.trap);
    auto run = run_setup(url_);
    sql(c.repair);
    EXPECT_FALSE(run.ok) << "the set-up went on: " << run.err;
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "") << "an error of another kind is no statement notice";
    EXPECT_EQ(version_row(url_), "1,4");

    auto retry = run_setup(url_);
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.out, applying + kConnected);
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,9");
    EXPECT_EQ(value(url_, "SELECT to_regclass('storage_changes') IS NOT NULL"), "t");
  }
}

TEST_F(MigrationTest, UnusableUrlsFailWithADatabaseError) {
  const struct {
    const char* name;
    std::string url;
    std::string starts_with;
  } cases[] = {
      {"nothing listening", PgServer::unreachable_url(), "Database error: "},
      {"malformed", "postgresql://kv:Hidden-Pw@[::1/app", "Database error: invalid connection URL: "},
      {"missing database", PgServer::get().url("no_such_database_here"), "Database error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_setup(c.url);
    ASSERT_FALSE(run.ok);
    EXPECT_EQ(run.error.rfind(c.starts_with, 0), 0u) << run.error;
    EXPECT_EQ(run.error.find("Hidden-Pw"), std::string::npos) << run.error;
    EXPECT_EQ(run.out, kConnecting);
  }
}

}  // namespace
