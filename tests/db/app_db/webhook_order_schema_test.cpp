// A webhook outcome's order from the database's sequence, brought to a database an earlier build
// left at version 8 by the set-up against a real PostgreSQL: the rows keep their outcomes, and
// an outcome placed by the sequence replaces one an earlier build placed by its clock, however
// far ahead that clock's place is.
#include <string>

#include "db/app_db/webhooks.h"
#include "migration_fixture.h"

namespace {

using migration_fixture::PgServer;
using migration_fixture::value;

TEST(WebhookOrderSchema, AVersion8DatabaseGainsTheOrderAndItsNextOutcomeStands) {
  ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
  const struct {
    const char* what;
    const char* left_by_earlier_start;
  } starts[] = {
      {"made by the build before the order", "ALTER TABLE webhooks DROP COLUMN last_status_order;"
                                             "DROP SEQUENCE webhook_event_order"},
      {"the order added by a start that stopped before the version", ""},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.what);
    const std::string url = PgServer::get().create_database("webhook_order");
    ASSERT_TRUE(db::app_db::init_app_database(url));
    ASSERT_NO_FATAL_FAILURE(migration_fixture::expect_set_up_from_version(
        url, 8, "webhooks", "last_status_order", "bigint YES -",
        "INSERT INTO tenants (id, name) VALUES ('t1', 'Firm');"
        "INSERT INTO webhooks (id, tenant_id, name, url, events, last_status, last_status_place) VALUES "
        "('w1', 't1', 'A', 'http://a.test/', '[]', 'failed', 4102444800000000), "
        "('w2', 't1', 'B', 'http://b.test/', '[]', NULL, NULL);",
        s.left_by_earlier_start));
    EXPECT_EQ(value(url, "SELECT string_agg(concat_ws(',', id, coalesce(last_status, 'none'), "
                         "coalesce(last_status_order::text, 'none')), ';' ORDER BY id) FROM webhooks"),
              "w1,failed,none;w2,none,none");
    EXPECT_EQ(value(url, "SELECT version FROM schema_metadata"), "9");

    // An event made now: its place from the sequence, its time from the database's clock.
    auto pool = db::pg::Pool::open(url);
    ASSERT_TRUE(pool) << pool.error().text();
    auto read = db::app_db::webhooks::read_subscribers(**pool, "t1");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(std::to_string(read->stamp.place), value(url, "SELECT last_value FROM webhook_event_order"));
    auto taken = db::app_db::webhooks::update_webhook_status(**pool, "w1", "success", read->stamp);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_TRUE(*taken);
    EXPECT_EQ(value(url, "SELECT last_status || ',' || last_status_order || ',' || last_status_place || ',' || "
                         "((extract(epoch FROM last_triggered_at::timestamptz) * 1000000)::bigint = last_status_place) "
                         "FROM webhooks WHERE id = 'w1'"),
              "success," + std::to_string(read->stamp.place) + "," + std::to_string(read->stamp.at_us) + ",true");
    pool->reset();
    PgServer::get().drop_database(url);
  }
}

}  // namespace
