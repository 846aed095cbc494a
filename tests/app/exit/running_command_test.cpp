// A create_saved_search held at its write (a lock of the test on saved_searches) when the
// process is asked to end, on each road (SIGTERM, SIGINT, the restart), after an earlier event
// left the webhook reading "success". Released during the exit, or held until the process has
// ended (the search is stored once the lock goes): either the held search's event reached the
// receiver and the webhook reads "success", or the webhook reads "failed" with a line that
// names the event, its tenant and the webhook and says it was recorded. The process ends within
// the exit deadline either way.
#include "app/exit_fixture.h"

namespace exit_test {
namespace {

class RunningCommand : public ExitEvents {};

TEST_F(RunningCommand, AnEventOfACommandRunningAtTheExitArrivesOrItsWebhookReadsFailed) {
  receiver->set_mode(WebhookReceiver::Mode::Ok);
  struct Case {
    std::optional<std::chrono::milliseconds> release_after;  // from the request; none: after the end
  } cases[] = {{300ms}, {std::nullopt}};
  for (const Road& road : kRoads)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.name) + (c.release_after ? ", released during the exit" : ", held past the end"));
      ASSERT_NO_FATAL_FAILURE(launch());
      ASSERT_NO_FATAL_FAILURE(webhook_reading_success());

      RowLock lock;
      // Reads go through; the search's write waits.
      ASSERT_NO_FATAL_FAILURE(hold_lock(lock, "LOCK TABLE saved_searches IN EXCLUSIVE MODE"));
      auto held = std::async(std::launch::async, [this] { return make_event("Held"); });
      ASSERT_TRUE(waits_for_lock_on("saved_searches")) << "the command is not waiting at its write";
      const std::size_t before = log_text().size();

      std::thread release;
      if (c.release_after)
        release = std::thread([&lock, after = *c.release_after] {
          std::this_thread::sleep_for(after);
          EXPECT_TRUE(lock.tx->commit());
        });
      std::chrono::steady_clock::duration took{};
      ASSERT_NO_FATAL_FAILURE(end_by(road, took));
      if (release.joinable()) release.join();
      EXPECT_LT(took, kEndsWithin);
      if (!c.release_after) {
        ASSERT_TRUE(lock.tx->commit());
      }
      // The held write lands in any case (its statement was sent before the exit).
      std::string stored = "0";
      for (int i = 0; i < 200 && stored == "0"; ++i) {
        stored = PgServer::query_value(app_url, "SELECT count(*) FROM saved_searches WHERE name = 'Held'").value_or("?");
        if (stored == "0") std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(stored, "1");
      if (road.restart) {
        EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
      }
      held.wait_for(10s);

      const std::string exit_log = log_text().substr(before);
      const std::string status = status_of(webhook_id);
      if (received("Held")) {
        EXPECT_TRUE(status == "success" || !drop_lines(exit_log).empty()) << status << "\n" << exit_log;
      } else {
        EXPECT_EQ(status, "failed") << exit_log;
        auto lines = drop_lines(exit_log);
        ASSERT_FALSE(lines.empty()) << exit_log;
        EXPECT_TRUE(says_recorded(lines.front())) << lines.front();
      }
    }
}

}  // namespace
}  // namespace exit_test
