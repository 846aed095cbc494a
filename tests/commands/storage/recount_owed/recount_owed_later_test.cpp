// The recount owed once the request of a change whose outcome is unknown can no longer land,
// when the process that made the change ends before then: the next process on the same
// databases recounts when it is due, not before, and the recount clears what was owed.
#include "../recount_fixture.h"

namespace {

using namespace recount_fixture;

// Run as a child process by the test below (skipped otherwise): signed in as the tenant's
// administrator, with the period shortened, it uploads through a store that holds the PUT past
// the client's deadline until the recount the time-out owed has listed, then carries it out.
// It ends once the file is stored and that recount has written.
TEST(LateUploadChild, UploadsWithAnUnknownOutcomeAndEnds) {
  const char* url = std::getenv("KV_LATE_UPLOAD_DB");
  const char* tenant = std::getenv("KV_LATE_UPLOAD_TENANT");
  const char* subject = std::getenv("KV_LATE_UPLOAD_SUBJECT");
  const char* path = std::getenv("KV_LATE_UPLOAD_PATH");
  const char* store_port = std::getenv("KV_LATE_UPLOAD_STORE_PORT");
  const char* period_ms = std::getenv("KV_LATE_UPLOAD_PERIOD_MS");
  if (!url || !tenant || !subject || !path || !store_port || !period_ms)
    GTEST_SKIP() << "runs only as the child of ARecountOwedLaterByAnEndedProcessRunsInTheNextWhenDue";
  storage::quota::set_request_may_land_for(std::chrono::milliseconds(std::stoll(period_ms)));
  storage::s3::set_default_deadline(3s);
  upload_late_and_wait_for_recount(url, tenant, subject, path, std::stoi(store_port), std::string(300, 'l'));
}

struct EndedFirst {
  const char* what;
  std::chrono::milliseconds period;
  bool read_before_due;  // a status read here while the recount is not yet due
};
const EndedFirst kEndedFirst[] = {
    {"read here before it is due, then no more", 45s, true},
    {"first read here once it is due", 8s, false},
};

// A process uploads with an unknown outcome, its file stored only after the recount that owed
// listed, and ends before the second recount is due. Here, a status read before then recounts
// nothing and this process recounts when due; a first status read once due recounts at once.
// Either way the figures become the store's, by a recount made once due, which clears it.
TEST_F(Recount, ARecountOwedLaterByAnEndedProcessRunsInTheNextWhenDue) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  int n = 0;
  for (const auto& c : kEndedFirst) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(counted(tenant), stored(tenant));
    ASSERT_NO_FATAL_FAILURE(run_child_test(
        "LateUploadChild.UploadsWithAnUnknownOutcomeAndEnds",
        {"KV_LATE_UPLOAD_DB=" + users_fixture::shared_db().url, "KV_LATE_UPLOAD_TENANT=" + tenant,
         "KV_LATE_UPLOAD_SUBJECT=" + admin.subject, fmt::format("KV_LATE_UPLOAD_PATH=/uploads/late{}.txt", n),
         "KV_LATE_UPLOAD_STORE_PORT=" + std::to_string(s3_fixture::server()->port()),
         "KV_LATE_UPLOAD_PERIOD_MS=" + std::to_string(c.period.count())},
        ::testing::TempDir() + "late_upload_" + std::to_string(::getpid()) + "_" + std::to_string(n) + ".log"));
    ++n;

    // The ended process's recount missed the file; the one owed later is in the database.
    const std::string due = due_at();
    ASSERT_NE(due, "");
    ASSERT_NE(counted(tenant), stored(tenant));
    ASSERT_FALSE(owed());
    if (c.read_before_due) {
      const std::string stamp = calculated_at();
      ok("storage_get_status", "{}");
      std::this_thread::sleep_for(2s);
      ASSERT_TRUE(usage_row_has("recount_due_at > now()")) << "the period ran out before the check";
      EXPECT_EQ(calculated_at(), stamp);
      EXPECT_NE(counted(tenant), stored(tenant));
    } else {
      for (int i = 0; i < 1200 && !usage_row_has("recount_due_at <= now()"); ++i) std::this_thread::sleep_for(100ms);
      ok("storage_get_status", "{}");
    }
    for (int i = 0; i < 1800 && counted(tenant) != stored(tenant); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counted(tenant), stored(tenant));
    EXPECT_EQ(due_at(), "");
    EXPECT_FALSE(owed());
    // Counted once due by the database's clock.
    EXPECT_TRUE(usage_row_has("last_calculated_at::timestamptz >= CAST($1 AS TIMESTAMPTZ)", db::pg::Params().add(due)))
        << due << " " << calculated_at();
  }
}

}  // namespace
