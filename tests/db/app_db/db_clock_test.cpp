// The database's clock as stored text on a real database: whatever the session's zone, the text
// of a server time is the one the rows this system writes from an instant hold.
#include <gtest/gtest.h>

#include "core/time.h"
#include "db/app_db/db_clock.h"
#include "users_fixture.h"

namespace {

using namespace users_fixture;
namespace db_clock = db::app_db::db_clock;

using DbClockTest = RowsTest;

TEST_F(DbClockTest, AServerTimeReadsAsTheStoredTextOfItsInstant) {
  const char* zones[] = {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"};
  const char* times[] = {
      "2024-05-01 13:04:05+00",         // no fraction
      "2024-05-01 13:04:05.5+00",       // whole milliseconds
      "2024-05-01 13:04:05.120+00",     //
      "2024-05-01 13:04:05.000001+00",  // microseconds
      "2024-12-31 23:59:59.999999-05",  // another day, month and year in UTC
      "2024-02-29 00:00:00+05:30",      // the day before in UTC
  };
  for (const char* zone : zones) {
    for (const char* time : times) {
      SCOPED_TRACE(std::string(zone) + " " + time);
      auto tx = pool().begin();
      ASSERT_TRUE(tx) << tx.error().message;
      ASSERT_TRUE(tx->exec("SELECT set_config('TimeZone', $1, true)", db::pg::Params().add(zone)));
      auto rows = tx->exec("SELECT " + db_clock::utc_text("CAST($1 AS timestamptz)") +
                               ", CAST(EXTRACT(EPOCH FROM CAST($1 AS timestamptz)) * 1000000 AS BIGINT)",
                           db::pg::Params().add(time));
      ASSERT_TRUE(rows) << rows.error().message;
      const auto at = core::TimePoint(std::chrono::microseconds(*rows->int64(0, 1)));
      EXPECT_EQ(*rows->text(0, 0), core::rfc3339_utc(at));
    }
  }
  // now(), as the statements use it, in the same form.
  auto now = value("SELECT " + db_clock::now_text());
  auto at = core::parse_rfc3339(now);
  ASSERT_TRUE(at) << now;
  EXPECT_EQ(core::rfc3339_utc(*at), now);
}

}  // namespace
