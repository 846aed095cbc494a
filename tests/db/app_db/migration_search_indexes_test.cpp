// The search indexes need the trigram extension: without it (no right to create it, or not
// installed) only they are left out, with one line saying why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "migration_fixture.h"

namespace {

using namespace migration_fixture;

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
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 9)\n" + kConnected);
  EXPECT_TRUE(run.err.starts_with("Search indexes left out: ") && run.err.find("pg_trgm") != std::string::npos &&
              std::count(run.err.begin(), run.err.end(), '\n') == 1)
      << run.err;
  EXPECT_EQ(version_row(url_), "1,9");
  EXPECT_EQ(value(url_, "SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes "
                        "WHERE indexname LIKE '%created_at' OR indexname LIKE '%trgm'"),
            "idx_tenants_created_at idx_users_created_at");
  sql("DROP OWNED BY " + role + " CASCADE; DROP ROLE " + role);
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
  EXPECT_EQ(version_row(url_), "1,9");
}

}  // namespace
