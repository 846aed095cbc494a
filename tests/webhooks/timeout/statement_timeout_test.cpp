// The delivery home against a real PostgreSQL whose statements are cancelled by a short statement
// time-out (DATABASE_STATEMENT_TIMEOUT_SECONDS=1, the whole binary) while another session holds
// `webhooks` or a row of it longer than that: a cancelled statement is no answer, so the read of
// the subscribers, the row's read, the outcome's write and the close's record are each tried
// again and go through once the lock goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "webhooks/home_fixture.h"

namespace {

using namespace home_fixture;

// Read once by the pools, at their first connection.
const bool kShortTimeout = [] { return ::setenv("DATABASE_STATEMENT_TIMEOUT_SECONDS", "1", 1) == 0; }();

constexpr std::string_view kCancelled = "canceling statement due to statement timeout";
// The home's statements as they begin: the read of the subscribers, a row's read, an outcome's write.
constexpr std::string_view kSubscriberRead = "SELECT w.id, w.name";
constexpr std::string_view kRowRead = "SELECT id, name, url, secret, enabled, events, created_at, updated_at, "
                                      "last_triggered_at, last_status FROM webhooks WHERE id = $1";
constexpr std::string_view kWrite = "WITH v AS";

// True once a statement beginning with `start` waits for a lock, false after 15 s.
bool waits_for_lock(std::string_view start) {
  for (int i = 0; i < 1500; ++i) {
    if (users_fixture::value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                             "datname = current_database() AND starts_with(query, $1)",
                             db::pg::Params().add(start)) != "0")
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Another session's lock on the whole table, which every statement on it waits for.
struct TableLock {
  TableLock() { lock.exec("LOCK TABLE webhooks IN ACCESS EXCLUSIVE MODE", {}); }
  RowLock lock{{}};
};

class StatementTimeout : public DeliveriesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShortTimeout);
    DeliveriesTest::SetUp();
  }
};

// Each statement waits behind the lock past the time-out (so it was cancelled at least once)
// before the lock goes: the event reaches its receiver and the row reads "success".
TEST_F(StatementTimeout, ACancelledReadOfTheWebhooksOrTheRowIsReadAgainAndTheEventDelivered) {
  const struct {
    const char* what;
    bool row_read;  // the event is queued before the lock, behind one in flight
    std::string_view waits, line;
  } cases[] = {
      {"the subscribers' read", false, kSubscriberRead, "wait for the database: Failed to get webhooks: "},
      {"the row's read", true, kRowRead, "waits for the database: could not read the webhook: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebhookReceiver receiver;
    ASSERT_EQ(receiver.error(), "");
    const auto t = users_fixture::add_tenant();
    const auto watched = hook(t, receiver.url(), "Watched");
    auto h = home();
    testing::internal::CaptureStderr();
    std::optional<TableLock> lock;
    if (c.row_read) {
      receiver.hold();
      queue(*h, t, data(0), 1);
      ASSERT_TRUE(receiver.wait_for(1, 10s));
      queue(*h, t, data(1), 1);
      lock.emplace();
      receiver.release();
    } else {
      lock.emplace();
      queue(*h, t, data(1), 0);
    }
    const bool waited = waits_for_lock(c.waits);
    std::this_thread::sleep_for(1500ms);
    lock->lock.commit();
    EXPECT_TRUE(waited) << "the statement did not wait behind the lock";
    EXPECT_TRUE(receiver.wait_for(c.row_read ? 2 : 1, 15s));
    EXPECT_TRUE(h->idle_by(Clock::now() + 15s));
    EXPECT_EQ(status_becomes(watched, "success"), "success");
    h.reset();
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string(c.line) + std::string(kCancelled)), std::string::npos) << log;
    ASSERT_FALSE(receiver.requests().empty());
    EXPECT_EQ(Json::parse(receiver.requests().back().body)["data"]["n"].get<int>(), 1);
  }
}

// A delivery's "success" write waits behind a row lock past the time-out: it is owed and written
// once the row is free.
TEST_F(StatementTimeout, ACancelledOutcomesWriteIsWrittenAgain) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  const auto t = users_fixture::add_tenant();
  const auto watched = hook(t, receiver.url(), "Watched");
  auto h = home();
  RowLock lock({watched});
  testing::internal::CaptureStderr();
  queue(*h, t, data(0), 1);
  ASSERT_TRUE(receiver.wait_for(1, 10s));
  const bool waited = waits_for_lock(kWrite);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(status_of(watched), "none");
  lock.release();
  EXPECT_TRUE(waited) << "the write did not wait behind the lock";
  EXPECT_EQ(status_becomes(watched, "success"), "success");
  h.reset();
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to update webhook status: " + std::string(kCancelled)), std::string::npos) << log;
  EXPECT_NE(log.find("Webhook " + watched + " (Watched) recorded as success once the database answered."),
            std::string::npos)
      << log;
}

// The close's record of a lost event waits behind the row's lock past the time-out; the lock goes
// before the close's send-by time: the record is sent again and lands, and its line says so.
TEST_F(StatementTimeout, ACancelledRecordOfTheCloseIsSentAgainUntilItsSendByTime) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  const auto t = users_fixture::add_tenant();
  const auto watched = hook(t, receiver.url(), "Watched");
  auto h = home();
  RowLock lock({watched});
  std::thread release([&] {
    const bool waited = waits_for_lock(kWrite);
    std::this_thread::sleep_for(1300ms);
    lock.release();
    EXPECT_TRUE(waited) << "the close's record did not wait behind the lock";
  });
  testing::internal::CaptureStderr();
  h->close(Clock::now() + 4s, {{t, webhooks::WebhookEvent::SavedSearchCreated}});
  release.join();
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(watched), "failed") << log;
  EXPECT_EQ(lines_about(log, watched, "the application stopped while the command that makes it ran. Recorded as failed."),
            1u)
      << log;
  EXPECT_EQ(lines_about(log, watched, "NOT recorded"), 0u) << log;
}

}  // namespace
