// The usage row's time of a recount owed later, brought to a database an earlier build left at
// version 5 by the set-up against a real PostgreSQL: the rows stay as they were, and a time
// already written by a start that stopped before writing the version is kept.
#include <string>

#include "migration_fixture.h"

namespace {

using migration_fixture::PgServer;
using migration_fixture::value;

struct Start {
  const char* what;
  // Run on a database made by this build, before its version is set back to 5.
  const char* left_by_earlier_start;
  const char* rows_after;  // tenant,used_bytes,file_count,change_number,recount_owed,recount_due_at (UTC)
};
const Start kStarts[] = {
    {"made by the build before the column", "ALTER TABLE storage_usage DROP COLUMN recount_due_at",
     "t1,500,5,7,t,none;t2,20,2,3,f,none"},
    {"the column added by a start that stopped before the version",
     "UPDATE storage_usage SET recount_due_at = '2026-03-04 05:06:07+00' WHERE tenant_id = 't2'",
     "t1,500,5,7,t,none;t2,20,2,3,f,2026-03-04 05:06:07"},
};

TEST(StorageUsageDueSchema, AVersion5DatabaseGainsTheTimeOfARecountOwedLaterAndKeepsItsRows) {
  ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
  for (const auto& s : kStarts) {
    SCOPED_TRACE(s.what);
    const std::string url = PgServer::get().create_database("usage_due");
    ASSERT_TRUE(db::app_db::init_app_database(url));
    ASSERT_NO_FATAL_FAILURE(migration_fixture::expect_set_up_from_version(
        url, 5, "storage_usage", "recount_due_at", "timestamp with time zone YES -",
        "INSERT INTO tenants (id, name) VALUES ('t1', 'Firm'), ('t2', 'Other');"
        "INSERT INTO storage_usage (id, tenant_id, used_bytes, file_count, created_at, "
        "updated_at, change_number, recount_owed) VALUES "
        "('s1', 't1', 500, 5, 'a', 'a', 7, true), ('s2', 't2', 20, 2, 'a', 'a', 3, false);",
        s.left_by_earlier_start));
    EXPECT_EQ(value(url, "SELECT string_agg(concat_ws(',', tenant_id, used_bytes, file_count, change_number, "
                         "recount_owed, coalesce((recount_due_at AT TIME ZONE 'UTC')::text, 'none')), ';' ORDER BY "
                         "tenant_id) FROM storage_usage"),
              s.rows_after);
    EXPECT_EQ(value(url, "SELECT version FROM schema_metadata"), "9");
    PgServer::get().drop_database(url);
  }
}

}  // namespace
