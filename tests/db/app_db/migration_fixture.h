// Shared set-up of the schema set-up tests: a fresh database per test, one set-up run with its
// printed lines captured, reads of the resulting layout and version, a database an earlier
// build left before a column was added brought up to date, and the pid of a set-up session
// waiting on a lock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/app_db/mod.h"
#include "support/pg_server.h"

namespace migration_fixture {

using db::app_db::init_app_database;
using test_support::PgServer;

inline constexpr const char* kConnecting = "Connecting to Postgres app database...\n";
inline constexpr const char* kConnected = "Connected to Postgres app database\n";

struct Run {
  bool ok = false;
  std::string error;
  std::string out;
  std::string err;
};

// One set-up with stdout and stderr captured; the pool is closed before returning.
inline Run run_setup(const std::string& url) {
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

inline std::string value(const std::string& url, const std::string& sql) {
  auto v = PgServer::query_value(url, sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text;
  return v.value_or("<error>");
}

// Every column and index of the public schema, one per line.
inline std::string layout(const std::string& url, bool with_positions = true) {
  std::string position = with_positions ? "'.' || lpad(ordinal_position::text, 2, '0') || " : "";
  return value(url,
               "SELECT string_agg(line, E'\\n' ORDER BY line) FROM ("
               "  SELECT table_name || " + position + "' ' || column_name || ' ' ||"
               "         data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '-') AS line"
               "  FROM information_schema.columns WHERE table_schema = 'public'"
               "  UNION ALL SELECT indexdef FROM pg_indexes WHERE schemaname = 'public') l");
}

inline std::string version_row(const std::string& url) {
  return value(url, "SELECT coalesce(string_agg(id || ',' || version, ';'), 'none') FROM schema_metadata");
}

// The column `table`.`column` as information_schema describes it (type, nullability, default),
// or "none" when there is no such column.
inline std::string column_of(const std::string& url, const std::string& table, const std::string& column) {
  return value(url, "SELECT coalesce(string_agg(data_type || ' ' || is_nullable || ' ' || "
                    "coalesce(column_default, '-'), ','), 'none') FROM information_schema.columns "
                    "WHERE table_name = '" + table + "' AND column_name = '" + column + "'");
}

// What an earlier build left at `version`, made from the database at `url` that this build has
// set up: `rows` written, then `left_by_earlier_start` run and the version set back. The set-up
// then brings it from `version` to 9, cleanly, and `table`.`column` ends as this build makes it
// (`made`).
inline void expect_set_up_from_version(const std::string& url, int version, const std::string& table,
                                       const std::string& column, const std::string& made, const std::string& rows,
                                       const std::string& left_by_earlier_start) {
  EXPECT_EQ(column_of(url, table, column), made);
  auto done = PgServer::exec(url, rows + left_by_earlier_start +
                                      ";UPDATE schema_metadata SET version = " + std::to_string(version));
  ASSERT_TRUE(done) << done.error().text;

  const auto run = run_setup(url);
  EXPECT_TRUE(run.ok) << run.err;
  EXPECT_NE(run.out.find("Applying app schema (db version " + std::to_string(version) + " -> 9)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(column_of(url, table, column), made);
}

// A fresh, empty database per test, dropped after it.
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

// A database at version 4, as the build before the change tables left it.
inline constexpr const char* kVersion4 =
    "DROP TABLE storage_changes; DROP TABLE storage_processes; UPDATE schema_metadata SET version = 4";

// The pid of a set-up session of this test's database waiting on a lock (in a statement starting
// with `statement`), "0" when none does within 20 s.
inline std::string waiting_set_up(const std::string& url, const std::string& statement = "") {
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

}  // namespace migration_fixture
