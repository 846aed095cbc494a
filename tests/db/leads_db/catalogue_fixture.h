// The synthetic leads catalogue of the tests: a fresh database with the generator's tables
// and data (scripts/catalogue) at a small scale plus awkward_rows.sql, and a SELECT-only role
// through which the code under test reads it. Made once per test binary, on first use.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "db/leads_db/mod.h"
#include "support/pg_server.h"

namespace leads_fixture {

constexpr int kScale = 2000;

struct Catalogue {
  std::string error;       // empty when ready
  std::string owner_url;   // superuser: for changing the catalogue under the code's feet
  std::string reader_url;  // SELECT rights only
  db::leads_db::LeadsDatabase db;  // opened on reader_url
};

inline std::filesystem::path source_root() {
  return std::filesystem::path(__FILE__).lexically_normal().parent_path().parent_path().parent_path().parent_path();
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return "DO $$ BEGIN RAISE EXCEPTION 'cannot read " + file.string() + "'; END $$;";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string random_hex(std::size_t n) {
  std::random_device rd;
  std::string out;
  while (out.size() < n) out += fmt::format("{:08x}", rd());
  return out.substr(0, n);
}

inline Catalogue make_catalogue() {
  Catalogue c;
  auto& server = test_support::PgServer::get();
  if (!server.available()) {
    c.error = server.start_error();
    return c;
  }
  c.owner_url = server.create_database("leads_catalogue");
  auto name_start = c.owner_url.rfind('/') + 1;
  std::string dbname = c.owner_url.substr(name_start, c.owner_url.find('?', name_start) - name_start);
  auto root = source_root();
  std::string script = fmt::format("SET kv.scale = '{}';\n", kScale) + read_text(root / "scripts/catalogue/schema.sql") +
                       read_text(root / "scripts/catalogue/generate.sql") +
                       read_text(root / "scripts/catalogue/indexes.sql") +
                       read_text(root / "tests/db/leads_db/awkward_rows.sql");
  if (auto r = test_support::PgServer::exec(c.owner_url, script); !r) {
    c.error = "catalogue script: " + r.error().text;
    return c;
  }
  std::string role = dbname + "_reader", password = random_hex(32);
  auto grant = fmt::format(
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '{0}') THEN CREATE ROLE \"{0}\" LOGIN; END IF; END $$;\n"
      "ALTER ROLE \"{0}\" LOGIN NOSUPERUSER PASSWORD '{1}';\n"
      "GRANT CONNECT ON DATABASE \"{2}\" TO \"{0}\";\n"
      "REVOKE CREATE ON SCHEMA public FROM PUBLIC;\n"
      "GRANT USAGE ON SCHEMA public TO \"{0}\";\n"
      "GRANT SELECT ON ALL TABLES IN SCHEMA public TO \"{0}\";\n",
      role, password, dbname);
  if (auto r = test_support::PgServer::exec(c.owner_url, grant); !r) {
    c.error = "reader role: " + r.error().text;
    return c;
  }
  c.reader_url = fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode=require", role, password, server.host(),
                             server.port(), dbname);
  auto db = db::leads_db::LeadsDatabase::connect(c.reader_url);
  if (!db) {
    c.error = db.error().top + ": " + db.error().detail;
    return c;
  }
  c.db = std::move(*db);
  return c;
}

inline const Catalogue& catalogue() {
  static const Catalogue c = make_catalogue();
  return c;
}

}  // namespace leads_fixture
