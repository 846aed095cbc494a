// The schema an empty database gets (its tables, indexes, keys and first rows), and the
// schema texts as the set-up cuts them into statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/app_db/schema.h"
#include "migration_fixture.h"

namespace {

using namespace migration_fixture;
using db::app_db::split_sql_statements;

// Runs the set-up once on a database with no tables, so the printed line counts from version 0 to
// 9, then reads the result back from the catalogs. Each list is aggregated into one ordered
// string, so a single comparison catches both a missing and an extra entry. The empty stderr
// counts too: a set-up that left the search indexes out would print a line there.
TEST_F(MigrationTest, EmptyDatabaseGetsTheWholeSchemaAtVersion8) {
  auto run = run_setup(url_);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 9)\n" + kConnected);
  EXPECT_EQ(run.err, "");

  // The whole table list is compared, so a table added to or removed from the schema texts has to
  // be changed here as well.
  EXPECT_EQ(value(url_, "SELECT string_agg(table_name, ' ' ORDER BY table_name) FROM information_schema.tables "
                        "WHERE table_schema = 'public'"),
            "ai_generation_history ai_letter_templates claimed_leads countries export_rules gender_mappings "
            "imb_serial_numbers invitations lead_enrichments query_cache saved_searches schema_metadata "
            "storage_changes storage_processes storage_usage tenant_files tenant_settings tenant_storage_settings tenants "
            "usage_events user_tenants "
            "users webhooks zitadel_mappings");
  // The substring keeps an index definition from its first " (" to the closing parenthesis at the
  // end, so "... USING btree (tenant_id)" is compared as " (tenant_id)" and the access method
  // drops out. Trigram indexes still show through gin_trgm_ops. The backslash makes the underscore
  // after idx literal, and unique indexes are filtered out.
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
  // Ordered by position, not by name, so a column that moves within the table fails here even when
  // the set of columns is unchanged.
  EXPECT_EQ(value(url_, "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                        "WHERE table_name = 'claimed_leads'"),
            "id,tenant_id,user_id,lead_id,docket_number,claimed_at,notes,enriched,enriched_at,exported,exported_at,"
            "validated,validated_at,mailed,mailed_at,emailed,emailed_at,texted,texted_at,responded,responded_at,"
            "hired,hired_at");
  // The creation time differs from run to run, so only its presence is checked.
  EXPECT_EQ(value(url_, "SELECT id || '|' || name || '|' || (created_at IS NOT NULL) FROM tenants"),
            "global|Global System Tenant|true");
  // A null updated_at would turn the whole concatenation null, so "1,9,true" proves the column is
  // both set and non-empty.
  EXPECT_EQ(value(url_, "SELECT id || ',' || version || ',' || (updated_at <> '') FROM schema_metadata"), "1,9,true");
}

// The keys the data-access code relies on refuse the second row; only export rules follow
// their tenant out.
TEST_F(MigrationTest, ConstraintsRefuseDuplicatesAndGuardTenantDeletion) {
  ASSERT_TRUE(run_setup(url_).ok);
  // Two tenants with different roles: t1 has a user and receives the rows of every case below,
  // while t2 stays bare so that it can be deleted later with nothing but an export rule attached.
  sql("INSERT INTO tenants (id, name) VALUES ('t1', 'Firm'), ('t2', 'Other');"
      "INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u1', 't1', 'a@x.test', 'A', 'B');");
  // In the duplicate cases the second row has a new id, and the invitation a new token as well, so
  // the refusal must come from a key over the repeated values and not from the id. The range case
  // needs no earlier row, hence the harmless SELECT 1; 2147483648 is one more than the largest
  // signed 32-bit integer, 2147483647.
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
  // The cases share one database and nothing is rolled back, so a new case must not reuse an id
  // that an earlier one stored in the same table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(c.first);
    // Called directly because the fixture's sql() treats a failed statement as a test failure, and
    // here failure is the wanted result.
    auto refused = PgServer::exec(url_, c.second);
    // Must stop the test on success, since the next line reads an error that exists only after a
    // refusal.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find(c.refusal), std::string::npos) << refused.error().text;
  }

  sql("INSERT INTO export_rules (id, tenant_id, name, target_column, conditions_json, action_json, fallback_json) "
      "VALUES ('r1', 't2', 'R', 'col', '{}', '{}', '{}')");
  // The delete goes through although r1 still points at t2, and the count of 0 shows that the rule
  // went with its tenant.
  sql("DELETE FROM tenants WHERE id = 't2'");
  EXPECT_EQ(value(url_, "SELECT count(*) FROM export_rules"), "0");
  // Only the failure is checked, not which key caused it; u1 and the first rows of the cases still
  // belong to t1 at this point.
  EXPECT_FALSE(PgServer::exec(url_, "DELETE FROM tenants WHERE id = 't1'")) << "a tenant with users was deleted";
}

TEST(SplitSqlStatements, TrimsLinesDropsCommentsAndEmptyPieces) {
  // In the second case the text is cut at each semicolon into four pieces; three hold only
  // comments or blanks and vanish, leaving "SELECT 1". Line breaks inside a statement survive as a
  // single \n, while a comment is dropped only when it fills its line.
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
  // Works by what a wrong cut leaves behind: a comment line "-- a; b" inside a CREATE TABLE gives
  // a first piece that still looks right and a second one starting with "b", which matches no
  // known opening.
  for (auto text : {db::app_db::APP_SCHEMA_SQL, db::app_db::APP_MIGRATION_SQL, db::app_db::APP_SEARCH_INDEX_SQL}) {
    auto statements = split_sql_statements(text);
    EXPECT_FALSE(statements.empty());
    for (const auto& s : statements) {
      // A new kind of statement in the schema texts has to be added here. The table drop, the
      // extension and the sequence are compared whole, so dropping any other table would fail the
      // test.
      bool known = s.starts_with("CREATE TABLE IF NOT EXISTS ") || s.starts_with("CREATE INDEX IF NOT EXISTS ") ||
                   s.starts_with("ALTER TABLE ") || s.starts_with("INSERT INTO ") || s.starts_with("UPDATE storage_usage ") ||
                   s.starts_with("UPDATE webhooks ") || s == "DROP TABLE IF EXISTS query_cache" ||
                   s == "CREATE EXTENSION IF NOT EXISTS pg_trgm" || s == "CREATE SEQUENCE IF NOT EXISTS webhook_event_order";
      EXPECT_TRUE(known) << s;
    }
  }
}

}  // namespace
