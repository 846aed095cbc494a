// Other starts setting up the same database at the same moment.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "db/app_db/schema.h"
#include "migration_fixture.h"

namespace {

using namespace migration_fixture;

// Another start creating the version table at the same moment (held here in an open transaction
// until the set-up's own creation waits on it): the set-up's creation fails with "duplicate key",
// which only says the table is there, and the set-up goes on to version 9.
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
  EXPECT_EQ(run.out, std::string(kConnecting) + "Applying app schema (db version 0 -> 9)\n" + kConnected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(version_row(url_), "1,9");
}

// Two starts at once on a database an earlier build left at version 7, the first held inside its
// upgrade by this test's lock on query_cache (whose indexes the upgrade makes and which it drops)
// until both starts wait on a lock: one upgrades, the other waits for it and then finds the
// schema current; neither reports a failed statement, and the layout is the whole current one.
TEST_F(MigrationTest, TwoStartsAtOnceUpgradeOneAfterTheOther) {
  ASSERT_TRUE(run_setup(url_).ok);
  const std::string fresh = layout(url_, false);
  sql("UPDATE schema_metadata SET version = 7");
  auto holder = db::pg::Pool::open(url_);
  ASSERT_TRUE(holder) << holder.error().message;
  auto tx = (*holder)->begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->exec("LOCK TABLE query_cache IN ACCESS EXCLUSIVE MODE"));

  // Both starts print to this process's output: it is read once both ended.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto start = [this] { return std::async(std::launch::async, [url = url_] { return init_app_database(url).has_value(); }); };
  auto first = start();
  const bool first_held = waiting_set_up(url_) != "0";  // the only lock it can meet: query_cache
  auto second = start();
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                              "application_name = 'kestrelvane-browser' AND wait_event_type = 'Lock'";
  bool both_waited = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !both_waited && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    both_waited = PgServer::query_value(url_, waiting).value_or("0") == "2";
  }
  const bool released = tx->commit().has_value();
  const bool first_ok = first.get(), second_ok = second.get();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first_held) << "the first start never waited inside its upgrade";
  ASSERT_TRUE(both_waited) << "the second start never waited";
  ASSERT_TRUE(released);
  EXPECT_TRUE(first_ok) << err;
  EXPECT_TRUE(second_ok) << err;
  const auto times = [&out](const std::string& line) {
    std::size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(times("Applying app schema (db version 7 -> 9)\n"), 1u) << out;
  EXPECT_EQ(times("App schema up to date (version 9)\n"), 1u) << out;
  EXPECT_EQ(times(kConnected), 2u) << out;
  EXPECT_EQ(err, "");
  EXPECT_EQ(version_row(url_), "1,9");
  EXPECT_EQ(layout(url_, false), fresh);
}

}  // namespace
