// A create_saved_search begun 0.5, 0.7 and 1.0 s before SIGTERM or the restart, with the
// application database 60 ms away each way (a hosted database), after an earlier event left the
// webhook reading "success": whatever step the command had reached, its event either reached the
// receiver, or the webhook reads "failed" with a line that names the event and says it was
// recorded; a search that was never stored made no event and leaves "success" (or a line). The
// process ends within the exit deadline. A command held at its write through the exit, with the
// database 300 ms away each way: its event is lost, and the close records its webhook "failed"
// by the close's deadline and says so.
#include "app/exit_fixture.h"
#include "support/pg_relay.h"

namespace exit_test {
namespace {

class DistantDatabase : public ExitEvents {
 protected:
  void SetUp() override {
    relay = std::make_unique<test_support::PgRelay>(PgServer::get().port());
    ASSERT_GT(relay->port(), 0);
    route_app_url = [this](const std::string& url) { return relay->url_through(url); };
    ExitEvents::SetUp();
  }

  std::unique_ptr<test_support::PgRelay> relay;
};

TEST_F(DistantDatabase, AnEventOfACommandBegunBeforeTheExitArrivesOrItsWebhookReadsFailedWithALine) {
  for (const Road& road : {kRoads[0], kRoads[2]})
    for (auto lead : {500ms, 700ms, 1000ms}) {
      SCOPED_TRACE(std::string(road.name) + ", begun " + std::to_string(lead.count()) + " ms before");
      relay->set_latency(0ms);
      ASSERT_NO_FATAL_FAILURE(launch());
      ASSERT_NO_FATAL_FAILURE(webhook_reading_success());

      relay->set_latency(60ms);
      const std::size_t before = log_text().size();
      auto held = std::async(std::launch::async, [this] { return make_event("Held"); });
      std::this_thread::sleep_for(lead);
      std::chrono::steady_clock::duration took{};
      ASSERT_NO_FATAL_FAILURE(end_by(road, took));
      if (!road.restart) EXPECT_LT(took, kEndsWithin);
      held.wait_for(20s);
      // Whatever the ended process left under way on the wire lands or not by now.
      std::this_thread::sleep_for(1s);
      if (road.restart) {
        EXPECT_TRUE(wait_ready(60s)) << "the restarted program does not answer on its port with its token";
      }

      const std::string stored =
          PgServer::query_value(app_url, "SELECT count(*) FROM saved_searches WHERE name = 'Held'").value_or("?");
      const std::string exit_log = log_text().substr(before);
      const std::string status = status_of(webhook_id);
      const auto lines = drop_lines(exit_log);
      if (received("Held")) {
        EXPECT_TRUE(status == "success" || !lines.empty()) << status << "\n" << exit_log;
      } else if (stored == "1") {
        EXPECT_EQ(status, "failed") << exit_log;
        ASSERT_FALSE(lines.empty()) << exit_log;
        EXPECT_TRUE(says_recorded(lines.front())) << lines.front();
      } else {
        EXPECT_EQ(stored, "0");
        EXPECT_TRUE(status == "success" || !lines.empty()) << status << "\n" << exit_log;
      }
    }
}

// The held command's event is lost at 1 s into the exit; the close then has 1.5 s, which holds
// two round trips of 0.6 s: the check of its connection and its one statement.
TEST_F(DistantDatabase, AnEventLostAtTheExitIsRecordedWithTheDatabase300msAway) {
  for (const Road& road : {kRoads[0], kRoads[2]}) {
    SCOPED_TRACE(road.name);
    relay->set_latency(0ms);
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(webhook_reading_success());

    RowLock lock;
    // Reads go through; the search's write waits.
    ASSERT_NO_FATAL_FAILURE(hold_lock(lock, "LOCK TABLE saved_searches IN EXCLUSIVE MODE"));
    auto held = std::async(std::launch::async, [this] { return make_event("Held"); });
    ASSERT_TRUE(waits_for_lock_on("saved_searches")) << "the command is not waiting at its write";
    relay->set_latency(300ms);
    const std::size_t before = log_text().size();
    std::chrono::steady_clock::duration took{};
    ASSERT_NO_FATAL_FAILURE(end_by(road, took));
    relay->set_latency(0ms);
    if (!road.restart) EXPECT_LT(took, kEndsWithin);
    const std::string exit_log = log_text().substr(before);
    lock.tx.reset();
    held.wait_for(20s);
    if (road.restart) {
      EXPECT_TRUE(wait_ready(60s)) << "the restarted program does not answer on its port with its token";
    }

    EXPECT_EQ(status_of(webhook_id), "failed") << exit_log;
    const auto lines = drop_lines(exit_log);
    ASSERT_EQ(lines.size(), 1u) << exit_log;
    EXPECT_TRUE(says_recorded(lines.front())) << lines.front();
    EXPECT_NE(lines.front().find("the application stopped while the command that makes it ran"), std::string::npos)
        << lines.front();
  }
}

}  // namespace
}  // namespace exit_test
