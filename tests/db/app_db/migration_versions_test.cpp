// Databases already at the current version, and older ones upgraded step by step: what each
// gains, the rows it keeps, and the lines printed on the way.
#include <gtest/gtest.h>

#include <string>

#include "migration_fixture.h"

namespace {

using namespace migration_fixture;

// The current version or a newer one: nothing is sent, so what was dropped stays dropped.
TEST_F(MigrationTest, UpToDateDatabaseIsLeftAlone) {
  // A first run on the test's own database builds the full current schema, and the loop then only
  // rewinds or alters that.
  ASSERT_TRUE(run_setup(url_).ok);
  // 9 is the version this set-up writes, so 10 stands for a database made by a newer build. Both
  // passes use the same database, so the second starts from what the first left.
  for (int version : {9, 10}) {
    SCOPED_TRACE(version);
    // IF EXISTS matters on the second pass, where webhooks is already gone. The word 'then' is no
    // time at all, so any rewrite of the version row would replace it and show up in the last
    // check.
    sql("UPDATE schema_metadata SET version = " + std::to_string(version) + ", updated_at = 'then';"
        "DROP TABLE IF EXISTS webhooks; DELETE FROM tenants WHERE id = 'global'");
    auto run = run_setup(url_);
    ASSERT_TRUE(run.ok) << run.error;
    // The line names the version found in the database, not the one the build knows: the second
    // pass expects "version 10".
    EXPECT_EQ(run.out, std::string(kConnecting) + "App schema up to date (version " + std::to_string(version) + ")\n" +
                           kConnected);
    EXPECT_EQ(run.err, "");
    // to_regclass gives NULL for an unknown table instead of raising an error, so a table that
    // stayed dropped reads as "t".
    EXPECT_EQ(value(url_, "SELECT to_regclass('webhooks') IS NULL"), "t");
    // The built-in tenant was the only row, so a count of 0 shows that set-up did not put it back.
    EXPECT_EQ(value(url_, "SELECT count(*) FROM tenants"), "0");
    EXPECT_EQ(value(url_, "SELECT version || ' ' || updated_at FROM schema_metadata"), std::to_string(version) + " then");
  }
}

// Running both texts over the current layout changes nothing but the result cache.
TEST_F(MigrationTest, Version1WithCurrentTablesIsUpgradedInPlace) {
  ASSERT_TRUE(run_setup(url_).ok);
  // Taken while the database is still as set-up made it, so the later comparison covers the whole
  // layout and not just selected tables.
  const std::string before = layout(url_);
  // Rows go in before the version is set back, so the upgrade meets a database that is in use. The
  // cached row belongs to 'global' and has to go, while the tenant and the user have to stay.
  sql("INSERT INTO tenants (id, name) VALUES ('t1', 'Firm');"
      "INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u1', 't1', 'a@x.test', 'A', 'B');"
      "INSERT INTO query_cache (cache_key, tenant_id, query_type, data_json, expires_at) VALUES ('k', 'global', 'q', '{}', 'z');"
      "UPDATE schema_metadata SET version = 1");

  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  // One line covers the whole climb from 1 to 9; the versions passed on the way are not printed.
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 1 -> 9)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(layout(url_), before);
  EXPECT_EQ(value(url_, "SELECT count(*) FROM query_cache"), "0");
  // The built-in tenant appears once beside t1, so running the texts again neither doubles it nor
  // removes the added tenant.
  EXPECT_EQ(value(url_, "SELECT string_agg(id, ',' ORDER BY id) FROM tenants"), "global,t1");
  EXPECT_EQ(value(url_, "SELECT count(*) FROM users"), "1");
  EXPECT_EQ(version_row(url_), "1,9");
}

// A database left at version 2 by an earlier build gains the directory index; rows stay.
TEST_F(MigrationTest, Version2GainsTheDirectoryIndexAndKeepsItsRows) {
  ASSERT_TRUE(run_setup(url_).ok);
  const std::string before = layout(url_);
  // Only the index is removed; everything else already has the current form. The upgrade therefore
  // has one thing to restore and must cope with finding the rest in place.
  sql("DROP INDEX idx_users_created_at_id;"
      "INSERT INTO tenants (id, name) VALUES ('t1', 'Firm');"
      "INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u1', 't1', 'a@x.test', 'A', 'B');"
      "UPDATE schema_metadata SET version = 2");

  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 2 -> 9)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  // The layout includes indexes, so this fails if idx_users_created_at_id is not made again or
  // comes back in another form.
  EXPECT_EQ(layout(url_), before);
  EXPECT_EQ(value(url_, "SELECT string_agg(id, ',' ORDER BY id) FROM users"), "u1");
  EXPECT_EQ(version_row(url_), "1,9");
}

// A database left at version 4 gains the tables of changes under way; a tenant whose row still
// counts changes in flight the old way is owed a recount, the others are not.
TEST_F(MigrationTest, Version4GainsTheChangeTablesAndOwesRecountsOfChangesInFlight) {
  ASSERT_TRUE(run_setup(url_).ok);
  const std::string before = layout(url_);
  // recount_owed is left out of the insert, so both rows start with the same default. What sets
  // them apart for the upgrade is changes_in_flight: 1 for t1 and 0 for t2.
  sql("DROP TABLE storage_changes; DROP TABLE storage_processes;"
      "INSERT INTO tenants (id, name) VALUES ('t1', 'Firm'), ('t2', 'Other');"
      "INSERT INTO storage_usage (id, tenant_id, used_bytes, file_count, created_at, updated_at, change_number, "
      "changes_in_flight) VALUES ('s1', 't1', 500, 5, 'a', 'a', 7, 1), ('s2', 't2', 20, 2, 'a', 'a', 3, 0);"
      "UPDATE schema_metadata SET version = 4");

  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 4 -> 9)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  // Both dropped tables have to come back exactly as a fresh set-up makes them.
  EXPECT_EQ(layout(url_), before);
  // t1 ends with recount_owed "t" and t2 with "f". The upgrade only marks the debt: 500 bytes, 5
  // files and change number 7 are still the stored figures, not recounted ones. concat_ws skips
  // NULLs, so a NULL flag would leave a shorter text and fail too.
  EXPECT_EQ(value(url_, "SELECT string_agg(concat_ws(',', tenant_id, used_bytes, file_count, change_number, "
                        "recount_owed), ';' ORDER BY tenant_id) FROM storage_usage"),
            "t1,500,5,7,t;t2,20,2,3,f");
  EXPECT_EQ(version_row(url_), "1,9");
}

// A database made by an older base text gains the new columns and tables and keeps its rows.
TEST_F(MigrationTest, OlderLayoutGainsNewColumnsAndKeepsRows) {
  // The reference layout comes from a second database, because the test's own one must hold
  // nothing but the hand-written old tables.
  auto fresh_url = PgServer::get().create_database("app_schema_fresh");
  ASSERT_TRUE(run_setup(fresh_url).ok);
  // Passing false leaves column positions out of the text, which the comparison at the end depends
  // on.
  const std::string fresh = layout(fresh_url, false);
  // Only the layout text is needed from here on.
  PgServer::get().drop_database(fresh_url);

  // Tables are created in the order their foreign keys need: tenants, then users, then
  // claimed_leads. Here claimed_leads has no validated, mailed, hired or hired_at column, and
  // tables such as webhooks are absent, so the upgrade has to both alter and create.
  sql(R"SQL(
    CREATE TABLE schema_metadata (id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1), version INTEGER NOT NULL DEFAULT 0,
                                  updated_at TEXT DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO schema_metadata (id, version) VALUES (1, 1);
    CREATE TABLE tenants (id TEXT PRIMARY KEY, name TEXT NOT NULL, address TEXT,
                          created_at TEXT DEFAULT CURRENT_TIMESTAMP, updated_at TEXT DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE users (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL REFERENCES tenants(id), email TEXT NOT NULL UNIQUE,
                        phone TEXT, password_hash TEXT, first_name TEXT NOT NULL, last_name TEXT NOT NULL,
                        role TEXT NOT NULL DEFAULT 'member', avatar_url TEXT, is_active BOOLEAN DEFAULT true,
                        created_at TEXT DEFAULT CURRENT_TIMESTAMP, updated_at TEXT DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE claimed_leads (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL REFERENCES tenants(id),
                                user_id TEXT NOT NULL REFERENCES users(id), lead_id INTEGER NOT NULL,
                                docket_number TEXT NOT NULL, claimed_at TEXT DEFAULT CURRENT_TIMESTAMP, notes TEXT,
                                enriched BOOLEAN DEFAULT false, enriched_at TEXT, exported BOOLEAN DEFAULT false,
                                exported_at TEXT, UNIQUE (tenant_id, lead_id));
    CREATE TABLE ai_generation_history (id SERIAL PRIMARY KEY, tenant_id TEXT NOT NULL REFERENCES tenants(id),
                                        user_id TEXT REFERENCES users(id), prompt TEXT NOT NULL, result TEXT,
                                        tokens_used INTEGER, model TEXT, model_version TEXT,
                                        status TEXT DEFAULT 'pending', error_message TEXT,
                                        created_at TEXT DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE query_cache (cache_key TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, query_type TEXT NOT NULL,
                              data_json TEXT NOT NULL, expires_at TEXT NOT NULL);
    INSERT INTO tenants (id, name) VALUES ('t1', 'Firm');
    INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u1', 't1', 'a@x.test', 'A', 'B');
    INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, exported)
      VALUES ('c1', 't1', 'u1', 42, 'D-1', true);
    INSERT INTO query_cache VALUES ('k', 't1', 'q', '{}', 'z');
  )SQL");

  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  // The output matches that of a version 1 database whose tables are already current, since the
  // line is built from the stored version and not from the tables found.
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 1 -> 9)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(version_row(url_), "1,9");
  EXPECT_EQ(value(url_, "SELECT count(*) FROM query_cache"), "0");
  // The lead stored before the columns existed reads false for validated, mailed and hired, while
  // its own exported value stays true. hired_at is tested with IS NULL because concat_ws would
  // silently drop a bare NULL.
  EXPECT_EQ(value(url_, "SELECT concat_ws(',', id, lead_id, exported, validated, mailed, hired, hired_at IS NULL) "
                        "FROM claimed_leads"),
            "c1,42,t,f,f,f,t");
  // Same columns and indexes as a fresh database; added columns come last, so positions differ.
  EXPECT_EQ(layout(url_, false), fresh);
}

}  // namespace
