// A command held before its write (a lock of the test on the table its guard or its first read
// reads) when the process is asked to end, on each road (SIGTERM, SIGINT, the restart), and
// released once the exit has taken its event as lost: the close is still at work then (a second
// webhook's record waits behind another lock of the test), so the command goes on inside the
// process. It writes nothing, and its webhook keeps "success" with no line for an event that was
// never made.
#include "app/exit_fixture.h"

namespace exit_test {
namespace {

class HeldBeforeWrite : public ExitEvents {
 protected:
  // A webhook for both saved-search events at a receiver that answers 200, and one event
  // delivered to it. Call under ASSERT_NO_FATAL_FAILURE.
  void mirror_reading_success() {
    receiver = std::make_unique<WebhookReceiver>(WebhookReceiver::Mode::Ok);
    ASSERT_EQ(receiver->error(), "");
    json request = {{"name", "Mirror"},
                    {"url", receiver->url()},
                    {"secret", "exit-secret"},
                    {"events", {"saved_search_created", "saved_search_deleted"}}};
    auto created = client->call("create_webhook", json{{"request", request}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    webhook_id = json::parse(created.body)["id"].get<std::string>();
    auto before = make_event("Before");
    ASSERT_EQ(before.status, 200) << before.body;
    before_id = json::parse(before.body)["id"].get<std::string>();
    ASSERT_TRUE(receiver->wait_for(1, 20s)) << log_text();
    for (int i = 0; i < 200 && status_of(webhook_id) != "success"; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(status_of(webhook_id), "success");
  }

  // A second webhook whose receiver never answers, with one event in flight and one queued, and
  // its row locked by `lock`: the close's record of the queued one waits for the lock. Call
  // under ASSERT_NO_FATAL_FAILURE.
  void slow_webhook_with_a_queued_event(RowLock& lock) {
    slow = std::make_unique<WebhookReceiver>(WebhookReceiver::Mode::Hang);
    ASSERT_EQ(slow->error(), "");
    ASSERT_NO_FATAL_FAILURE(create_webhook("Slow", slow->url(), slow_id));
    const std::size_t mirrored = receiver->count();
    // Their producers may wait for the receiver that never answers; nobody waits for them.
    waiting.push_back(std::async(std::launch::async, [this] { return make_event("Stuck 1"); }));
    ASSERT_TRUE(slow->wait_for(1, 20s)) << log_text();
    waiting.push_back(std::async(std::launch::async, [this] { return make_event("Stuck 2"); }));
    ASSERT_TRUE(receiver->wait_for(mirrored + 2, 20s)) << log_text();
    for (int i = 0; i < 200 && status_of(webhook_id) != "success"; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NO_FATAL_FAILURE(lock_webhook_rows(lock, {slow_id}));
    auto pid = lock.tx->exec("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid);
    lock_pid = std::string(pid->raw(0, 0));
  }

  std::unique_ptr<WebhookReceiver> slow;
  std::string slow_id, before_id;
};

TEST_F(HeldBeforeWrite, ACommandHeldBeforeItsWriteWritesNothingAndLeavesItsWebhooksAsTheyWere) {
  struct Case {
    const char* name;
    const char* lock;   // what holds the command before its write
    const char* table;  // the table it waits for
    std::function<test_support::HttpReply()> call;
    // A count that reads 1 when the command wrote nothing.
    std::function<std::string()> untouched;
  } cases[] = {
      {"create_saved_search at its guard", "LOCK TABLE users IN ACCESS EXCLUSIVE MODE", "users",
       [this] { return make_event("Guarded"); },
       [] { return std::string("SELECT count(*) + 1 FROM saved_searches WHERE name = 'Guarded'"); }},
      {"delete_saved_search at its read of the list", "LOCK TABLE saved_searches IN ACCESS EXCLUSIVE MODE",
       "saved_searches",
       [this] { return client->call("delete_saved_search", json{{"searchId", before_id}}.dump()); },
       [this] { return "SELECT count(*) FROM saved_searches WHERE id = '" + before_id + "'"; }},
  };
  for (const Road& road : kRoads)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      ASSERT_NO_FATAL_FAILURE(launch());
      ASSERT_NO_FATAL_FAILURE(mirror_reading_success());
      RowLock rows;
      ASSERT_NO_FATAL_FAILURE(slow_webhook_with_a_queued_event(rows));

      RowLock held;
      ASSERT_NO_FATAL_FAILURE(hold_lock(held, c.lock));
      waiting.push_back(std::async(std::launch::async, [&c] { return c.call(); }));
      ASSERT_TRUE(waits_for_lock_on(c.table)) << "the command does not wait before its write";
      const std::size_t before = log_text().size();

      // Once the close is at work (the exit took the held command's event by then), the command
      // goes on.
      std::thread release([&] {
        EXPECT_TRUE(blocked_by_the_row_lock()) << "the close's record does not wait for the row lock";
        EXPECT_TRUE(held.tx->commit());
      });
      std::chrono::steady_clock::duration took{};
      ASSERT_NO_FATAL_FAILURE(end_by(road, took));
      release.join();
      rows.tx.reset();
      EXPECT_LT(took, kEndsWithin);
      if (road.restart) {
        EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
      }

      EXPECT_EQ(PgServer::query_value(app_url, c.untouched()).value_or("?"), "1") << "the held command wrote";
      const std::string exit_log = log_text().substr(before);
      EXPECT_EQ(status_of(webhook_id), "success") << exit_log;
      for (const auto& line : lines_of(exit_log))
        EXPECT_FALSE(line.find(webhook_id) != std::string::npos && line.find("not sent") != std::string::npos)
            << line;
    }
}

}  // namespace
}  // namespace exit_test
