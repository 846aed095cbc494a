// A webhook outcome's place on the database's clock, brought to a database an earlier build left
// at version 7 by the set-up against a real PostgreSQL: a place a desktop's clock ahead of the
// database's wrote is brought back to the database's clock as the set-up ran, so the outcome of
// the next event stands; earlier places and rows without one stay as they were.
#include <string>

#include "migration_fixture.h"

namespace {

using migration_fixture::PgServer;
using migration_fixture::value;

TEST(WebhookPlaceClockSchema, AVersion7PlaceAheadOfTheDatabasesClockIsBroughtBackToIt) {
  ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
  const std::string url = PgServer::get().create_database("webhook_place_clock");
  ASSERT_TRUE(db::app_db::init_app_database(url));
  const std::string clock = "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint";
  const std::string before = value(url, "SELECT " + clock);
  ASSERT_NO_FATAL_FAILURE(migration_fixture::expect_set_up_from_version(
      url, 7, "webhooks", "last_status_place", "bigint YES -",
      "INSERT INTO tenants (id, name) VALUES ('t1', 'Firm');"
      "INSERT INTO webhooks (id, tenant_id, name, url, events, last_status, last_status_place) VALUES "
      "('ahead', 't1', 'A', 'http://a.test/', '[]', 'success', " + clock + " + 86400000000), "
      "('behind', 't1', 'B', 'http://b.test/', '[]', 'failed', 1765000000000000), "
      "('none', 't1', 'C', 'http://c.test/', '[]', NULL, NULL);",
      ""));
  const std::string after = value(url, "SELECT " + clock);
  EXPECT_EQ(value(url, "SELECT last_status_place BETWEEN " + before + " AND " + after +
                           " FROM webhooks WHERE id = 'ahead'"),
            "t");
  EXPECT_EQ(value(url, "SELECT string_agg(concat_ws(',', id, last_status, coalesce(last_status_place::text, "
                       "'none')), ';' ORDER BY id) FROM webhooks WHERE id <> 'ahead'"),
            "behind,failed,1765000000000000;none,none");
  EXPECT_EQ(value(url, "SELECT last_status FROM webhooks WHERE id = 'ahead'"), "success");
  EXPECT_EQ(value(url, "SELECT version FROM schema_metadata"), "9");
  PgServer::get().drop_database(url);
}

}  // namespace
