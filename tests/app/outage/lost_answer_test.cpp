// The real executable with its application database behind a relay that holds every byte
// 400 ms each way: a create_saved_search whose row the database has committed (seen by the test
// on its own connection) has its connection cut before the answer arrives. When the command can
// read its row again, at once or once the relay takes connections again after refusing them a
// while, it answers the search and its event arrives; when that read fails until the command's
// time runs out (the relay kept off), it answers the database error, and its webhook reads
// "failed" with a line that names the event, its tenant and the webhook. An INSERT that waits
// behind the test's lock when its connection is cut is ended before the row is read: the answer
// and the rows agree once the lock is released.
#include "app/exit_fixture.h"
#include "support/pg_relay.h"

namespace exit_test {
namespace {

class LostAnswer : public ExitEvents {
 protected:
  std::string stored_id(const std::string& name) const {
    return PgServer::query_value(app_url, "SELECT COALESCE(max(id), '') FROM saved_searches WHERE name = '" + name + "'")
        .value_or("");
  }
};

TEST_F(LostAnswer, ACommandWhoseWriteAnswerWasLostReadsItsRowOrRecordsItsEventLost) {
  // When the relay takes connections again after the cut.
  enum class Back { AtOnce, AfterRefusals, AfterTheAnswer };
  struct Case {
    const char* name;
    Back back;
  } cases[] = {{"Answered", Back::AtOnce}, {"Refused", Back::AfterRefusals}, {"Unread", Back::AfterTheAnswer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool read_fails = c.back == Back::AfterTheAnswer;
    test_support::PgRelay relay(PgServer::get().port());
    ASSERT_GT(relay.port(), 0);
    route_app_url = [&relay](const std::string& url) { return relay.url_through(url); };
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(webhook_reading_success());
    const std::size_t arrived = receiver->count();
    relay.set_latency(400ms);
    const std::size_t before = log_text().size();

    auto made = std::async(std::launch::async, [this, &c] { return make_event(c.name); });
    std::string id;
    for (int i = 0; i < 1000 && (id = stored_id(c.name)).empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(id.empty()) << "the search was not stored\n" << log_text();
    // The answer is still in the relay.
    relay.set_on(false);
    relay.set_latency(0ms);
    if (c.back == Back::AtOnce) relay.set_on(true);
    if (c.back == Back::AfterRefusals) {
      // Two seconds and at least three connections refused, unless the command answered first.
      const std::size_t refused = relay.accepted() + 3;
      if (made.wait_for(2s) != std::future_status::ready)
        for (int i = 0; i < 500 && relay.accepted() < refused && made.wait_for(20ms) != std::future_status::ready;) ++i;
      relay.set_on(true);
    }
    ASSERT_EQ(made.wait_for(60s), std::future_status::ready);
    auto reply = made.get();
    if (read_fails) {
      std::this_thread::sleep_for(1s);
      relay.set_on(true);
    }

    if (!read_fails) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      auto answered = json::parse(reply.body, nullptr, false);
      EXPECT_TRUE(answered.is_object() && answered["id"] == id) << reply.body;
      EXPECT_TRUE(receiver->wait_for(arrived + 1, 20s)) << log_text();
      EXPECT_TRUE(received(c.name));
      EXPECT_EQ(settled_count(), arrived + 1);
      EXPECT_EQ(status_of(webhook_id), "success");
      continue;
    }
    EXPECT_NE(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("Database error"), std::string::npos) << reply.body;
    std::string status;
    for (int i = 0; i < 200 && (status = status_of(webhook_id)) != "failed"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status, "failed") << log_text().substr(before);
    EXPECT_FALSE(received(c.name));
    const std::string log = log_text().substr(before);
    auto lines = drop_lines(log);
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_NE(lines.front().find("answer to its command's write was lost"), std::string::npos) << lines.front();
    bool recorded = false;
    for (const auto& line : lines) recorded = recorded || says_recorded(line);
    EXPECT_TRUE(recorded) << log;
    EXPECT_TRUE(running());
  }
}

// The INSERT waits behind the test's lock on saved_searches (reads pass) when the relay cuts
// its connection, and new connections are relayed at once. The command answers while the test
// still holds the lock; once the lock is released and a second lock of the test is granted
// behind whatever INSERT still held its place, the rows agree with the answer.
TEST_F(LostAnswer, AWriteWaitingBehindALockWhenItsConnectionBrokeIsEndedBeforeItsRowIsRead) {
  test_support::PgRelay relay(PgServer::get().port());
  ASSERT_GT(relay.port(), 0);
  route_app_url = [&relay](const std::string& url) { return relay.url_through(url); };
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(webhook_reading_success());
  const std::size_t arrived = receiver->count();
  const std::size_t before = log_text().size();
  auto count_of = [this](const std::string& name) {
    return PgServer::query_value(app_url, "SELECT count(*) FROM saved_searches WHERE name = '" + name + "'")
        .value_or("?");
  };

  RowLock lock;
  ASSERT_NO_FATAL_FAILURE(hold_lock(lock, "LOCK TABLE saved_searches IN SHARE MODE"));
  auto made = std::async(std::launch::async, [this] { return make_event("Held"); });
  ASSERT_TRUE(waits_for_lock_on("saved_searches")) << log_text();
  relay.set_on(false);
  relay.set_on(true);
  const bool answered = made.wait_for(60s) == std::future_status::ready;
  lock.tx.reset();
  ASSERT_TRUE(answered) << log_text();
  auto reply = made.get();
  RowLock after;
  ASSERT_NO_FATAL_FAILURE(hold_lock(after, "LOCK TABLE saved_searches IN SHARE MODE"));
  after.tx.reset();

  // Ended while it waited: not made, and the command says so.
  EXPECT_EQ(count_of("Held"), "0") << reply.body;
  EXPECT_NE(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("Database error"), std::string::npos) << reply.body;
  EXPECT_TRUE(drop_lines(log_text().substr(before)).empty()) << log_text().substr(before);
  EXPECT_EQ(status_of(webhook_id), "success");

  // The user's retry stores one search, and its event arrives.
  auto again = make_event("Held");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(count_of("Held"), "1");
  EXPECT_TRUE(receiver->wait_for(arrived + 1, 20s)) << log_text();
  EXPECT_EQ(settled_count(), arrived + 1);
  EXPECT_TRUE(received("Held"));
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace exit_test
