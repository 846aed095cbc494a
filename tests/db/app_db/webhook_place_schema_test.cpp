// The place of a webhook's recorded outcome, brought to a database an earlier build left at
// version 6 by the set-up against a real PostgreSQL: the rows stay as they were (their outcome
// without a place), and a place already written by a start that stopped before writing the
// version is kept.
#include <string>

#include "migration_fixture.h"

namespace {

using migration_fixture::PgServer;
using migration_fixture::value;

struct Start {
  const char* what;
  // Run on a database made by this build, before its version is set back to 6.
  const char* left_by_earlier_start;
  const char* rows_after;  // id,last_status,last_status_place
};
const Start kStarts[] = {
    {"made by the build before the column", "ALTER TABLE webhooks DROP COLUMN last_status_place",
     "w1,success,none;w2,failed,none"},
    {"the column added by a start that stopped before the version",
     "UPDATE webhooks SET last_status_place = 1765000000000000 WHERE id = 'w2'",
     "w1,success,none;w2,failed,1765000000000000"},
};

TEST(WebhookPlaceSchema, AVersion6DatabaseGainsThePlaceOfAWebhooksOutcomeAndKeepsItsRows) {
  ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
  for (const auto& s : kStarts) {
    SCOPED_TRACE(s.what);
    const std::string url = PgServer::get().create_database("webhook_place");
    ASSERT_TRUE(db::app_db::init_app_database(url));
    ASSERT_NO_FATAL_FAILURE(migration_fixture::expect_set_up_from_version(
        url, 6, "webhooks", "last_status_place", "bigint YES -",
        "INSERT INTO tenants (id, name) VALUES ('t1', 'Firm');"
        "INSERT INTO webhooks (id, tenant_id, name, url, events, last_status) VALUES "
        "('w1', 't1', 'A', 'http://a.test/', '[]', 'success'), "
        "('w2', 't1', 'B', 'http://b.test/', '[]', 'failed');",
        s.left_by_earlier_start));
    EXPECT_EQ(value(url, "SELECT string_agg(concat_ws(',', id, last_status, coalesce(last_status_place::text, "
                         "'none')), ';' ORDER BY id) FROM webhooks"),
              s.rows_after);
    EXPECT_EQ(value(url, "SELECT version FROM schema_metadata"), "9");
    PgServer::get().drop_database(url);
  }
}

}  // namespace
