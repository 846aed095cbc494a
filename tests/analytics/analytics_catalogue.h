// Small leads catalogues for the analytics tests: the catalogue tables without generated data,
// filled with the rows below, whose counts are known by construction, and read through a
// SELECT-only role. Made once per test binary, on first use.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "../db/leads_db/catalogue_fixture.h"

namespace analytics_fixture {

// Leads 1-17 with fixed filing dates around year ends (ISO week 53 and week 1), NULL and
// "Unknown" texts, statutes sharing a description, and civil plaintiffs spelled three ways.
inline constexpr const char* kChartRows = R"SQL(
INSERT INTO persons (id, given_name, surname, is_organization) VALUES
  (101, 'Smith Roofing, LLC', NULL, true), (102, 'SMITH ROOFING LLC', NULL, true), (103, 'Smith Roofing LLC.', NULL, true),
  (104, 'City of Reading', NULL, true), (105, 'Susan', 'Miller', false), (106, NULL, NULL, true), (108, 'Penndot', NULL, true);
INSERT INTO leads (id, case_type, case_status, court_office, county, filing_date, plaintiff_id, phase1_status) VALUES
  (1, 'Criminal', 'Active', 'Court A', 'Erie', '2024-12-30', NULL, 'complete'),
  (2, 'Criminal', 'Active', 'Court A', 'Erie', '2024-12-31', NULL, 'complete'),
  (3, 'Criminal', 'Closed', 'Court B', 'Erie', '2025-01-02', NULL, 'complete'),
  (4, 'Traffic', 'Active', 'Court B', 'Berks', '2021-01-02', NULL, 'complete'),
  (5, 'Traffic', NULL, 'Court A', 'Berks', '2024-01-03', NULL, 'complete'),
  (6, 'Civil', 'Unknown', NULL, 'Berks', '2024-03-07', 101, 'complete'),
  (7, 'Civil', '', 'Court A', NULL, '2024-03-08', 102, 'complete'),
  (8, NULL, 'Active', 'Court B', 'Erie', '2024-03-09', NULL, 'complete'),
  (9, 'Landlord/Tenant', 'Active', 'Court A', 'Erie', '2024-03-10', 103, 'complete'),
  (10, 'Criminal', 'Active', 'Court A', 'Erie', NULL, NULL, 'complete'),
  (11, 'Criminal', 'Active', 'Court A', 'Erie', '2024-03-10', 101, 'pending'),
  (12, 'Civil', 'Active', 'Court C', 'Lehigh', '2024-03-11', 104, 'complete'),
  (13, 'Landlord/Tenant', 'Active', 'Court C', 'Lehigh', '2024-03-11', 105, 'complete'),
  (14, 'Civil', 'Active', 'Court C', 'Lehigh', '2024-03-11', 105, 'complete'),
  (15, 'Civil', 'Active', 'Court C', 'Lehigh', '2024-03-11', 106, 'complete'),
  (16, 'Civil', 'Active', 'Court C', 'Lehigh', '2024-03-11', 999, 'complete'),
  (17, 'Criminal', 'Active', 'Court C', 'Lehigh', '2024-03-11', 101, 'complete');
INSERT INTO statutes (id, full_code, description) VALUES
  (1, '3921', 'Theft'), (2, '3921.1', 'Theft'), (3, '3802', NULL), (4, '1111', 'Unknown'), (5, '9999', ''),
  (6, '2701', 'Assault');
INSERT INTO lead_charges (id, lead_id, statute_id)
  SELECT row_number() OVER (), lead_id, statute_id FROM (VALUES
    (1, 1), (1, 1), (1, 1), (2, 2), (3, 3), (3, 3), (4, 4), (4, 4), (4, 4), (4, 4), (4, 4),
    (5, 5), (5, 5), (5, 5), (8, 6), (11, 6), (11, 6), (11, 6), (11, 6), (11, 6), (11, 6)) AS c(lead_id, statute_id);
)SQL";

// After a failure the fields set before it stay set, so owner_url may be filled while db is still
// default-constructed; error must be empty before db is used.
struct Catalogue {
  std::string error;
  std::string owner_url;
  db::leads_db::LeadsDatabase db;
};

// Builds in steps that depend on each other: database, tables with rows, reader role, connection.
// The first failure reported puts its reason in error and ends the build.
inline Catalogue make(std::string_view name, const std::string& rows) {
  Catalogue c;
  auto& server = test_support::PgServer::get();
  if (!server.available()) {
    c.error = server.start_error();
    return c;
  }
  c.owner_url = server.create_database(name);
  // A URL ending in /abc?x=1 gives abc?x=1 after the first cut and abc after the second; with no
  // query, find returns npos and the whole rest is kept.
  auto dbname = c.owner_url.substr(c.owner_url.rfind('/') + 1);
  dbname = dbname.substr(0, dbname.find('?'));
  auto root = leads_fixture::source_root();
  if (auto r = test_support::PgServer::exec(c.owner_url, leads_fixture::read_text(root / "scripts/catalogue/schema.sql") + rows);
      !r) {
    c.error = "catalogue rows: " + r.error().text;
    return c;
  }
  // PostgreSQL roles belong to the whole server, not to one database, so the role's name is built
  // from the database's to keep catalogues apart.
  std::string role = dbname + "_reader", password = leads_fixture::random_hex(32);
  // CREATE ROLE has no IF NOT EXISTS form, hence the DO block. ALTER ROLE runs either way, so a
  // role that already exists gets the password made in this call. GRANT SELECT ON ALL TABLES
  // covers just the tables that exist when it runs, so it must come after the schema.
  auto grant = fmt::format(
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '{0}') THEN CREATE ROLE \"{0}\" LOGIN; END IF; END $$;\n"
      "ALTER ROLE \"{0}\" LOGIN NOSUPERUSER PASSWORD '{1}';\n"
      "GRANT CONNECT ON DATABASE \"{2}\" TO \"{0}\";\n"
      "GRANT USAGE ON SCHEMA public TO \"{0}\";\n"
      "GRANT SELECT ON ALL TABLES IN SCHEMA public TO \"{0}\";\n",
      role, password, dbname);
  if (auto r = test_support::PgServer::exec(c.owner_url, grant); !r) {
    c.error = "reader role: " + r.error().text;
    return c;
  }
  // Connects as the reader, not the owner, so a query under test that tries to write to these
  // tables is refused by the server. With sslmode=require the login fails if the server offers no
  // TLS.
  auto db = db::leads_db::LeadsDatabase::connect(fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode=require", role,
                                                             password, server.host(), server.port(), dbname));
  if (!db) {
    c.error = db.error().top + ": " + db.error().detail;
    return c;
  }
  c.db = std::move(*db);
  return c;
}

// The static is built on the first call and shared by later ones. A failed build is kept too and
// not tried again. Rows changed through owner_exec stay changed for the tests that follow.
inline const Catalogue& charts() {
  static const Catalogue c = make("analytics_charts", kChartRows);
  return c;
}

// Runs SQL as the catalogue's owner; a failure is a test failure.
inline void owner_exec(const Catalogue& c, const std::string& sql) {
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller's next lines still
  // run.
  auto r = test_support::PgServer::exec(c.owner_url, sql);
  if (!r) ADD_FAILURE() << r.error().text << "\n  in: " << sql;
}

}  // namespace analytics_fixture
