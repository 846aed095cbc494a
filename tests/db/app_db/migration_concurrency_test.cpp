// Another start setting up the same database at the same moment.
#include <gtest/gtest.h>

#include <future>
#include <string>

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

}  // namespace
