// Schema set-up against a real PostgreSQL: an empty database, databases already up to date,
// older databases being upgraded, failing statements, and the lines printed on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "db/app_db/mod.h"
#include "db/app_db/schema.h"
#include "support/cutting_proxy.h"
#include "support/pg_server.h"

using db::app_db::init_app_database;
using db::app_db::split_sql_statements;
using test_support::CuttingProxy;
using test_support::PgServer;

namespace {

constexpr const char* kConnecting = "Connecting to Postgres app database...\n";
constexpr const char* kConnected = "Connected to Postgres app database\n";

struct Run {
  bool ok = false;
  std::string error;
  std::string out;
  std::string err;
};

// One set-up with stdout and stderr captured; the pool is closed before returning.
Run run_setup(const std::string& url) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Run run;
  {
    auto db = init_app_database(url);
    run.ok = db.has_value();
    if (!db) run.error = db.error().text();
  }
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

std::string value(const std::string& url, const std::string& sql) {
  auto v = PgServer::query_value(url, sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text;
  return v.value_or("<error>");
}

// Every column and index of the public schema, one per line.
std::string layout(const std::string& url, bool with_positions = true) {
  std::string position = with_positions ? "'.' || lpad(ordinal_position::text, 2, '0') || " : "";
  return value(url,
               "SELECT string_agg(line, E'\\n' ORDER BY line) FROM ("
               "  SELECT table_name || " + position + "' ' || column_name || ' ' ||"
               "         data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '-') AS line"
               "  FROM information_schema.columns WHERE table_schema = 'public'"
               "  UNION ALL SELECT indexdef FROM pg_indexes WHERE schemaname = 'public') l");
}

std::string version_row(const std::string& url) {
  return value(url, "SELECT coalesce(string_agg(id || ',' || version, ';'), 'none') FROM schema_metadata");
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
    url_ = PgServer::get().create_database("app_schema");
  }
  void TearDown() override { PgServer::get().drop_database(url_); }

  void sql(const std::string& text) {
    auto done = PgServer::exec(url_, text);
    ASSERT_TRUE(done) << text << ": " << done.error().text;
  }

  std::string url_;
};

TEST_F(MigrationTest, EmptyDatabaseGetsTheWholeSchemaAtVersion5) {
  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 5)\n" + kConnected);
  EXPECT_EQ(run.err, "");

  EXPECT_EQ(value(url_, "SELECT string_agg(table_name, ' ' ORDER BY table_name) FROM information_schema.tables "
                        "WHERE table_schema = 'public'"),
            "ai_generation_history ai_letter_templates claimed_leads countries export_rules gender_mappings "
            "imb_serial_numbers invitations lead_enrichments query_cache saved_searches schema_metadata "
            "storage_changes storage_processes storage_usage tenant_files tenant_settings tenant_storage_settings tenants "
            "usage_events user_tenants "
            "users webhooks zitadel_mappings");
  EXPECT_EQ(value(url_, "SELECT string_agg(indexname || ' ' || tablename || substring(indexdef from ' \\(.*\\)$'), "
                        "E'\\n' ORDER BY indexname) FROM pg_indexes "
                        "WHERE schemaname = 'public' AND indexname LIKE 'idx\\_%' AND indexdef NOT LIKE '%UNIQUE%'"),
            "idx_ai_history_created ai_generation_history (created_at)\n"
            "idx_ai_history_tenant ai_generation_history (tenant_id)\n"
            "idx_ai_templates_tenant ai_letter_templates (tenant_id)\n"
            "idx_claimed_leads_date claimed_leads (claimed_at)\n"
            "idx_claimed_leads_lead claimed_leads (lead_id)\n"
            "idx_claimed_leads_tenant claimed_leads (tenant_id)\n"
            "idx_enrichments_lead lead_enrichments (lead_id)\n"
            "idx_enrichments_tenant lead_enrichments (tenant_id)\n"
            "idx_export_rules_tenant export_rules (tenant_id)\n"
            "idx_files_tenant tenant_files (tenant_id)\n"
            "idx_gender_mappings_name gender_mappings (name)\n"
            "idx_imb_serial_created imb_serial_numbers (created_at)\n"
            "idx_imb_serial_tenant imb_serial_numbers (tenant_id)\n"
            "idx_invitations_email invitations (email)\n"
            "idx_invitations_tenant invitations (tenant_id)\n"
            "idx_invitations_token invitations (token)\n"
            "idx_query_cache_expiry query_cache (expires_at)\n"
            "idx_query_cache_tenant query_cache (tenant_id)\n"
            "idx_saved_searches_tenant saved_searches (tenant_id)\n"
            "idx_saved_searches_user saved_searches (user_id)\n"
            "idx_storage_changes_tenant storage_changes (tenant_id)\n"
            "idx_tenants_created_at tenants (created_at)\n"
            "idx_tenants_name_trgm tenants (lower(name) gin_trgm_ops)\n"
            "idx_usage_tenant_period usage_events (tenant_id, billing_period, event_type)\n"
            "idx_user_tenants_tenant user_tenants (tenant_id)\n"
            "idx_user_tenants_user user_tenants (user_id)\n"
            "idx_users_created_at users (created_at)\n"
            "idx_users_created_at_id users (created_at, id)\n"
            "idx_users_email users (email)\n"
            "idx_users_email_trgm users (lower(email) gin_trgm_ops)\n"
            "idx_users_first_name_trgm users (lower(first_name) gin_trgm_ops)\n"
            "idx_users_last_name_trgm users (lower(last_name) gin_trgm_ops)\n"
            "idx_users_tenant users (tenant_id)\n"
            "idx_webhooks_tenant webhooks (tenant_id)\n"
            "idx_zitadel_mappings_local zitadel_mappings (entity_type, local_id)");
  EXPECT_EQ(value(url_, "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                        "WHERE table_name = 'claimed_leads'"),
            "id,tenant_id,user_id,lead_id,docket_number,claimed_at,notes,enriched,enriched_at,exported,exported_at,"
            "validated,validated_at,mailed,mailed_at,emailed,emailed_at,texted,texted_at,responded,responded_at,"
            "hired,hired_at");
  EXPECT_EQ(value(url_, "SELECT id || '|' || name || '|' || (created_at IS NOT NULL) FROM tenants"),
            "global|Global System Tenant|true");
  EXPECT_EQ(value(url_, "SELECT id || ',' || version || ',' || (updated_at <> '') FROM schema_metadata"), "1,5,true");
}

// The keys the data-access code relies on refuse the second row; only export rules follow
// their tenant out.
TEST_F(MigrationTest, ConstraintsRefuseDuplicatesAndGuardTenantDeletion) {
  ASSERT_TRUE(run_setup(url_).ok);
  sql("INSERT INTO tenants (id, name) VALUES ('t1', 'Firm'), ('t2', 'Other');"
      "INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u1', 't1', 'a@x.test', 'A', 'B');");
  const struct {
    const char* name;
    std::string first, second, refusal;
  } cases[] = {
      {"membership", "INSERT INTO user_tenants (id, user_id, tenant_id) VALUES ('m1', 'u1', 't1')",
       "INSERT INTO user_tenants (id, user_id, tenant_id) VALUES ('m2', 'u1', 't1')", "duplicate key"},
      {"invitation", "INSERT INTO invitations (id, tenant_id, email, invited_by, token, expires_at) "
                     "VALUES ('i1', 't1', 'c@x.test', 'u1', 'k1', 'z')",
       "INSERT INTO invitations (id, tenant_id, email, invited_by, token, expires_at) "
       "VALUES ('i2', 't1', 'c@x.test', 'u1', 'k2', 'z')",
       "duplicate key"},
      {"claim", "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) VALUES ('c1', 't1', 'u1', 7, 'D')",
       "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) VALUES ('c2', 't1', 'u1', 7, 'D')",
       "duplicate key"},
      {"lead id beyond 32 bits", "SELECT 1",
       "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) "
       "VALUES ('c3', 't1', 'u1', 2147483648, 'D')",
       "out of range"},
      {"storage settings", "INSERT INTO tenant_storage_settings (id, tenant_id, created_at, updated_at) VALUES ('s1', 't1', 'a', 'a')",
       "INSERT INTO tenant_storage_settings (id, tenant_id, created_at, updated_at) VALUES ('s2', 't1', 'a', 'a')",
       "duplicate key"},
      {"storage usage", "INSERT INTO storage_usage (id, tenant_id, created_at, updated_at) VALUES ('s1', 't1', 'a', 'a')",
       "INSERT INTO storage_usage (id, tenant_id, created_at, updated_at) VALUES ('s2', 't1', 'a', 'a')",
       "duplicate key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(c.first);
    auto refused = PgServer::exec(url_, c.second);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find(c.refusal), std::string::npos) << refused.error().text;
  }

  sql("INSERT INTO export_rules (id, tenant_id, name, target_column, conditions_json, action_json, fallback_json) "
      "VALUES ('r1', 't2', 'R', 'col', '{}', '{}', '{}')");
  sql("DELETE FROM tenants WHERE id = 't2'");
  EXPECT_EQ(value(url_, "SELECT count(*) FROM export_rules"), "0");
  EXPECT_FALSE(PgServer::exec(url_, "DELETE FROM tenants WHERE id = 't1'")) << "a tenant with users was deleted";
}

// A role that may not create the trigram extension gets the whole schema, its version and the
// b-tree indexes; the search indexes are left out with one line saying why.
TEST_F(MigrationTest, WithoutTheTrigramExtensionOnlyTheSearchIndexesAreLeftOut) {
  const std::string role = "kv_no_ext_" + std::to_string(::getpid());
  const std::string database = url_.substr(url_.rfind('/') + 1, url_.find('?') - url_.rfind('/') - 1);
  sql("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN PASSWORD 'no-extension';"
      "GRANT CONNECT ON DATABASE " + database + " TO " + role + ";"
      "GRANT USAGE, CREATE ON SCHEMA public TO " + role + ";");
  std::string url = url_;
  url.replace(url.find("://") + 3, url.find('@') - url.find("://") - 3, role + ":no-extension");

  auto run = run_setup(url);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 5)\n" + kConnected);
  EXPECT_TRUE(run.err.starts_with("Search indexes left out: ") && run.err.find("pg_trgm") != std::string::npos &&
              std::count(run.err.begin(), run.err.end(), '\n') == 1)
      << run.err;
  EXPECT_EQ(version_row(url_), "1,5");
  EXPECT_EQ(value(url_, "SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes "
                        "WHERE indexname LIKE '%created_at' OR indexname LIKE '%trgm'"),
            "idx_tenants_created_at idx_users_created_at");
  sql("DROP OWNED BY " + role + " CASCADE; DROP ROLE " + role);
}

// Version 5 or a newer one: nothing is sent, so what was dropped stays dropped.
TEST_F(MigrationTest, UpToDateDatabaseIsLeftAlone) {
  ASSERT_TRUE(run_setup(url_).ok);
  for (int version : {5, 6}) {
    SCOPED_TRACE(version);
    sql("UPDATE schema_metadata SET version = " + std::to_string(version) + ", updated_at = 'then';"
        "DROP TABLE IF EXISTS webhooks; DELETE FROM tenants WHERE id = 'global'");
    auto run = run_setup(url_);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.out, std::string(kConnecting) + "App schema up to date (version " + std::to_string(version) + ")\n" +
                           kConnected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(value(url_, "SELECT to_regclass('webhooks') IS NULL"), "t");
    EXPECT_EQ(value(url_, "SELECT count(*) FROM tenants"), "0");
    EXPECT_EQ(value(url_, "SELECT version || ' ' || updated_at FROM schema_metadata"), std::to_string(version) + " then");
  }
}

// Running both texts over the current layout changes nothing but the result cache.
TEST_F(MigrationTest, Version1WithCurrentTablesIsUpgradedInPlace) {
  ASSERT_TRUE(run_setup(url_).ok);
  const std::string before = layout(url_);
  sql("INSERT INTO tenants (id, name) VALUES ('t1', 'Firm');"
      "INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u1', 't1', 'a@x.test', 'A', 'B');"
      "INSERT INTO query_cache (cache_key, tenant_id, query_type, data_json, expires_at) VALUES ('k', 'global', 'q', '{}', 'z');"
      "UPDATE schema_metadata SET version = 1");

  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 1 -> 5)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(layout(url_), before);
  EXPECT_EQ(value(url_, "SELECT count(*) FROM query_cache"), "0");
  EXPECT_EQ(value(url_, "SELECT string_agg(id, ',' ORDER BY id) FROM tenants"), "global,t1");
  EXPECT_EQ(value(url_, "SELECT count(*) FROM users"), "1");
  EXPECT_EQ(version_row(url_), "1,5");
}

// A database left at version 2 by an earlier build gains the directory index; rows stay.
TEST_F(MigrationTest, Version2GainsTheDirectoryIndexAndKeepsItsRows) {
  ASSERT_TRUE(run_setup(url_).ok);
  const std::string before = layout(url_);
  sql("DROP INDEX idx_users_created_at_id;"
      "INSERT INTO tenants (id, name) VALUES ('t1', 'Firm');"
      "INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u1', 't1', 'a@x.test', 'A', 'B');"
      "UPDATE schema_metadata SET version = 2");

  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 2 -> 5)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(layout(url_), before);
  EXPECT_EQ(value(url_, "SELECT string_agg(id, ',' ORDER BY id) FROM users"), "u1");
  EXPECT_EQ(version_row(url_), "1,5");
}

// A database left at version 4 gains the tables of changes under way; a tenant whose row still
// counts changes in flight the old way is owed a recount, the others are not.
TEST_F(MigrationTest, Version4GainsTheChangeTablesAndOwesRecountsOfChangesInFlight) {
  ASSERT_TRUE(run_setup(url_).ok);
  const std::string before = layout(url_);
  sql("DROP TABLE storage_changes; DROP TABLE storage_processes;"
      "INSERT INTO tenants (id, name) VALUES ('t1', 'Firm'), ('t2', 'Other');"
      "INSERT INTO storage_usage (id, tenant_id, used_bytes, file_count, created_at, updated_at, change_number, "
      "changes_in_flight) VALUES ('s1', 't1', 500, 5, 'a', 'a', 7, 1), ('s2', 't2', 20, 2, 'a', 'a', 3, 0);"
      "UPDATE schema_metadata SET version = 4");

  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 4 -> 5)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(layout(url_), before);
  EXPECT_EQ(value(url_, "SELECT string_agg(concat_ws(',', tenant_id, used_bytes, file_count, change_number, "
                        "recount_owed), ';' ORDER BY tenant_id) FROM storage_usage"),
            "t1,500,5,7,t;t2,20,2,3,f");
  EXPECT_EQ(version_row(url_), "1,5");
}

// A database made by an older base text gains the new columns and tables and keeps its rows.
TEST_F(MigrationTest, OlderLayoutGainsNewColumnsAndKeepsRows) {
  auto fresh_url = PgServer::get().create_database("app_schema_fresh");
  ASSERT_TRUE(run_setup(fresh_url).ok);
  const std::string fresh = layout(fresh_url, false);
  PgServer::get().drop_database(fresh_url);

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
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 1 -> 5)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(version_row(url_), "1,5");
  EXPECT_EQ(value(url_, "SELECT count(*) FROM query_cache"), "0");
  EXPECT_EQ(value(url_, "SELECT concat_ws(',', id, lead_id, exported, validated, mailed, hired, hired_at IS NULL) "
                        "FROM claimed_leads"),
            "c1,42,t,f,f,f,t");
  // Same columns and indexes as a fresh database; added columns come last, so positions differ.
  EXPECT_EQ(layout(url_, false), fresh);
}

// A statement failing because of the database's shape (a column or table missing, an object of
// another kind, a key of another type, a row a constraint refuses), other than "already
// exists"/"duplicate", is reported with its text; the set-up goes on, and the version stays
// unwritten so the next start runs it all again.
TEST_F(MigrationTest, FailedStatementsAreReportedAndRetriedAtNextStart) {
  const std::string insert_global =
      "INSERT INTO tenants (id, name, created_at) VALUES ('global', 'Global System Tenant', CURRENT_TIMESTAMP) ON "
      "CONFLICT DO NOTHING";
  const struct {
    const char* name;
    std::string setup, expected_err, repair;
  } cases[] = {
      {"tenants table lacking its columns", "CREATE TABLE tenants (id TEXT PRIMARY KEY)",
       "Schema init notice: column \"name\" of relation \"tenants\" does not exist\n"
       "Statement: " + insert_global + "\n"
       "Schema init notice: column \"created_at\" does not exist\n"
       "Statement: CREATE INDEX IF NOT EXISTS idx_tenants_created_at ON tenants(created_at)\n"
       "Migration notice: column \"name\" of relation \"tenants\" does not exist\n"
       "Statement: " + insert_global + "\n"
       "Search indexes left out: column \"name\" does not exist\n"
       "App schema version not written (3 statement(s) failed); retrying at next start\n",
       "ALTER TABLE tenants ADD COLUMN name TEXT NOT NULL, ADD COLUMN address TEXT,"
       " ADD COLUMN created_at TEXT DEFAULT CURRENT_TIMESTAMP, ADD COLUMN updated_at TEXT DEFAULT CURRENT_TIMESTAMP"},
      // The table's creation fails with "type ... already exists" (ignored); its index then fails.
      {"type in the way of a table", "CREATE TYPE zitadel_mappings AS (a int)",
       "Schema init notice: \"zitadel_mappings\" is a composite type\n"
       "Statement: CREATE INDEX IF NOT EXISTS idx_zitadel_mappings_local ON zitadel_mappings(entity_type, local_id)\n"
       "App schema version not written (1 statement(s) failed); retrying at next start\n",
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
       "Statement: CREATE INDEX IF NOT EXISTS idx_gender_mappings_name ON gender_mappings(name)\n"
       "App schema version not written (4 statement(s) failed); retrying at next start\n",
       "DROP TABLE countries"},
      {"a tenants table refusing the global row",
       "CREATE TABLE tenants (id TEXT PRIMARY KEY CONSTRAINT no_global CHECK (id <> 'global'), name TEXT NOT NULL,"
       " address TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP, updated_at TEXT DEFAULT CURRENT_TIMESTAMP)",
       "Schema init notice: new row for relation \"tenants\" violates check constraint \"no_global\"\n"
       "Statement: " + insert_global + "\n"
       "Migration notice: new row for relation \"tenants\" violates check constraint \"no_global\"\n"
       "Statement: " + insert_global + "\n"
       "App schema version not written (2 statement(s) failed); retrying at next start\n",
       "ALTER TABLE tenants DROP CONSTRAINT no_global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgServer::get().drop_database(url_);
    url_ = PgServer::get().create_database("app_schema");
    sql(c.setup);

    auto run = run_setup(url_);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 5)\n" + kConnected);
    EXPECT_EQ(run.err, c.expected_err);
    EXPECT_EQ(version_row(url_), "none");

    sql(c.repair);
    auto retry = run_setup(url_);
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 5)\n" + kConnected);
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,5");
    EXPECT_EQ(value(url_, "SELECT name FROM tenants WHERE id = 'global'"), "Global System Tenant");
  }
}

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
    ASSERT_EQ(version_row(url_), "1,5");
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
      EXPECT_EQ(version_row(url_), "1,5") << run.err;
      EXPECT_EQ(layout(url_, false), fresh);
      continue;
    }
    ++failed;
    EXPECT_EQ(run.error.rfind("Database error: ", 0), 0u) << run.error;
    EXPECT_EQ(version_row(url_), "1,3");
    auto retry = run_setup(through(url_, proxy));
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.out, std::string(kConnecting) + "Applying app schema (db version 3 -> 5)\n" + kConnected);
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,5");
    EXPECT_EQ(layout(url_, false), fresh);
  }
  EXPECT_GT(failed, 0) << "no cut fell on a statement";
}

// A database at version 4, as the build before the change tables left it.
const char* kVersion4 =
    "DROP TABLE storage_changes; DROP TABLE storage_processes; UPDATE schema_metadata SET version = 4";

// The pid of a set-up session of this test's database waiting on a lock (in a statement starting
// with `statement`), "0" when none does within 20 s.
std::string waiting_set_up(const std::string& url, const std::string& statement = "") {
  const std::string waiting =
      "SELECT coalesce(min(pid), 0) FROM pg_stat_activity WHERE datname = current_database()"
      " AND application_name = 'kestrelvane-browser' AND wait_event_type = 'Lock' AND query LIKE '" + statement + "%'";
  std::string pid = "0";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       pid == "0" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid = PgServer::query_value(url, waiting).value_or("0");
  }
  return pid;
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

// Another start creating the version table at the same moment (held here in an open transaction
// until the set-up's own creation waits on it): the set-up's creation fails with "duplicate key",
// which only says the table is there, and the set-up goes on to version 5.
TEST_F(MigrationTest, AVersionTableMadeByAnotherStartMeanwhileIsUsed) {
  auto holder = db::pg::Pool::open(url_);
  ASSERT_TRUE(holder) << holder.error().message;
  auto tx = (*holder)->begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->exec(db::app_db::SCHEMA_METADATA_SQL));
  auto setup = std::async(std::launch::async, [&] { return run_setup(url_); });
  const std::string pid = waiting_set_up(url_);
  ASSERT_TRUE(tx->commit());
  auto run = setup.get();
  ASSERT_NE(pid, "0") << "the set-up never waited on the other creation";
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 5)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(version_row(url_), "1,5");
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
    EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 4 -> 5)\n");
    EXPECT_EQ(run.err, "") << "a stopped statement is no statement notice";
    EXPECT_EQ(version_row(url_), "1,4");
    EXPECT_EQ(value(url_, "SELECT to_regclass('storage_changes') IS NULL"), "t");

    auto retry = run_setup(url_);
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,5");
    EXPECT_EQ(value(url_, "SELECT to_regclass('storage_changes') IS NOT NULL"), "t");
  }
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
       std::string(kConnecting) + "Applying app schema (db version 4 -> 5)\n", "DROP EVENT TRIGGER end_at_index"},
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
    EXPECT_EQ(retry.out, std::string(kConnecting) + "Applying app schema (db version 4 -> 5)\n" + kConnected);
    EXPECT_EQ(retry.err, "");
    EXPECT_EQ(version_row(url_), "1,5");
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
  const std::string applying = std::string(kConnecting) + "Applying app schema (db version 4 -> 5)\n";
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
    EXPECT_EQ(version_row(url_), "1,5");
    EXPECT_EQ(value(url_, "SELECT to_regclass('storage_changes') IS NOT NULL"), "t");
  }
}

// A trigram extension that is not installed (the server's answer to CREATE EXTENSION, raised
// here in its place) leaves only the search indexes out, as a role without the right does.
TEST_F(MigrationTest, AnExtensionNotInstalledLeavesOnlyTheSearchIndexesOut) {
  ASSERT_TRUE(run_setup(url_).ok);
  sql(kVersion4);
  sql("CREATE FUNCTION no_extension() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF current_query() LIKE 'CREATE EXTENSION%' THEN RAISE EXCEPTION 'extension \"pg_trgm\" is not available' "
      "USING ERRCODE = '0A000'; END IF; END $$;"
      "CREATE EVENT TRIGGER no_extension ON ddl_command_start EXECUTE FUNCTION no_extension()");
  auto run = run_setup(url_);
  sql("DROP EVENT TRIGGER no_extension; DROP FUNCTION no_extension()");
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.err, "Search indexes left out: extension \"pg_trgm\" is not available\n");
  EXPECT_EQ(version_row(url_), "1,5");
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

TEST(SplitSqlStatements, TrimsLinesDropsCommentsAndEmptyPieces) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> statements;
  } cases[] = {
      {"indented statement with a trailing comment line",
       "  CREATE TABLE t (\n      id INT\n  )  \n  -- trailing note\n;", {"CREATE TABLE t (\nid INT\n)"}},
      {"pieces of comments and blank lines send nothing",
       "-- only a comment\n\n   \n;  -- another\n ; SELECT 1;\n-- after the last one\n", {"SELECT 1"}},
      {"carriage returns and Unicode white space are trimmed",
       "\xE3\x80\x80SELECT 1\xC2\xA0\r\n\tFROM x\r\n;", {"SELECT 1\nFROM x"}},
      {"a comment marker inside a line is kept", "SELECT 1 -- one\n;SELECT 2", {"SELECT 1 -- one", "SELECT 2"}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_sql_statements(c.text), c.statements);
  }
}

// The splitter knows no comment syntax: a ';' inside a comment would cut a statement in two.
TEST(SplitSqlStatements, EveryPieceOfTheSchemaTextsIsOneWholeStatement) {
  for (auto text : {db::app_db::APP_SCHEMA_SQL, db::app_db::APP_MIGRATION_SQL, db::app_db::APP_SEARCH_INDEX_SQL}) {
    auto statements = split_sql_statements(text);
    EXPECT_FALSE(statements.empty());
    for (const auto& s : statements) {
      bool known = s.starts_with("CREATE TABLE IF NOT EXISTS ") || s.starts_with("CREATE INDEX IF NOT EXISTS ") ||
                   s.starts_with("ALTER TABLE ") || s.starts_with("INSERT INTO ") || s.starts_with("UPDATE storage_usage ") || s == "DROP TABLE IF EXISTS query_cache" ||
                   s == "CREATE EXTENSION IF NOT EXISTS pg_trgm";
      EXPECT_TRUE(known) << s;
    }
  }
}

}  // namespace
