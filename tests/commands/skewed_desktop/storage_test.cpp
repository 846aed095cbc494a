// The storage counters' staleness from a desktop whose clock is behind the database's: the
// count is a day old by the database's clock, so the status read recounts, and the new stamp
// is the database's time. The skew stays inside the store's 15 minutes.
#include "db/app_db/storage.h"
#include "desktop.h"
#include "storage/s3_fixture.h"

namespace {

using namespace skewed_desktop;
using namespace users_fixture;

TEST(SkewedDesktopStorage, ACountADayOldByTheDatabasesClockIsRecounted) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  ASSERT_NE(s3_fixture::server(), nullptr) << "no S3 server";
  const auto tenant = add_tenant();
  const auto user = add_user({.tenant_id = tenant, .role = "admin"});
  const auto subject = "idp|" + user;
  add_mapping(subject, "user", user);
  ASSERT_TRUE(db::app_db::storage::create_default_storage_settings(pool(), tenant));
  ASSERT_TRUE(db::app_db::storage::get_or_create_storage_usage(pool(), tenant));
  const auto stamp = db_time("-24 hours -5 minutes");
  exec("UPDATE storage_usage SET last_calculated_at = $2, used_bytes = 999, file_count = 9 WHERE tenant_id = $1",
       db::pg::Params().add(tenant).add(stamp));

  const auto run = run_on_desktop(
      "-10m", {{.command = "storage_get_status",
                .subject = subject,
                .until_sql = "SELECT last_calculated_at <> '" + stamp + "' FROM storage_usage WHERE tenant_id = '" +
                             tenant + "'"}});
  ASSERT_EQ(run.answers.size(), 1u);
  ASSERT_TRUE(off_by(run, -std::chrono::minutes(10))) << run.skew.count();
  ASSERT_TRUE(run.answers[0].ok) << run.answers[0].text();
  // The area is empty: the recount found nothing.
  EXPECT_EQ(value("SELECT used_bytes || '/' || file_count FROM storage_usage WHERE tenant_id = $1",
                  db::pg::Params().add(tenant)),
            "0/0");
  EXPECT_LT(std::abs(db_seconds_from_now("storage_usage", "last_calculated_at", "tenant_id", tenant)), kSlackSeconds);
}

}  // namespace
