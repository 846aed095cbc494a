// The real executable in --serve mode, signed in through the test provider, with one webhook
// whose receiver holds every delivery: the events past the producers that wait stay queued.
// Each way the process ends (SIGTERM, SIGINT, the restart) records them as failed deliveries on
// the webhook within the exit deadline, with the database answering and with the webhook rows
// locked by another session; and an event that waited in the queue reaches its receiver with the
// time it was made.
#include "app/exit_fixture.h"

namespace exit_test {
namespace {

constexpr std::size_t kMade = 14;

class ExitRoads : public ExitEvents {
 protected:
  // A fresh signed-in process (after the first road) with kMade events made, those the receiver
  // did not get queued; then `before_exit`, the road's request and its end within 5 s: the
  // process gone with status 0, or the new program started. Sets `received` and `exit_log`
  // (what was written from the request on). Call under ASSERT_NO_FATAL_FAILURE.
  void end_with_events_queued(const Road& road, const std::function<void()>& before_exit) {
    ASSERT_NO_FATAL_FAILURE(launch_signed_in());
    ASSERT_EQ(make_events(kMade).size(), kMade - 2);
    received = settled_count();
    ASSERT_LT(received, kMade) << "no event stayed queued";
    ASSERT_NO_FATAL_FAILURE(before_exit());
    const std::size_t before = log_text().size();
    std::chrono::steady_clock::duration took{};
    ASSERT_NO_FATAL_FAILURE(end_by(road, took));
    EXPECT_LT(took, kEndsWithin);
    exit_log = log_text().substr(before);
    EXPECT_EQ(exit_log.find("exit-secret"), std::string::npos);
  }

  std::size_t received = 0;
  std::string exit_log;
};

TEST_F(ExitRoads, EveryRoadRecordsTheQueuedEventsAsFailed) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    ASSERT_NO_FATAL_FAILURE(end_with_events_queued(road, [] {}));
    if (road.restart) {
      EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
    }
    EXPECT_EQ(status_of(webhook_id), "failed") << exit_log;
    EXPECT_GE(drop_lines(exit_log).size(), kMade - received) << exit_log;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(receiver->count(), received) << "a dropped event was delivered after all";
  }
}

// Another session holds the webhook's row: the record goes and waits for it, and the process
// still ends (or starts the new program) within the exit deadline, each event with a line that
// says its outcome is not known and none that says it was recorded. Once the row is free, the
// record that went lands.
TEST_F(ExitRoads, WithTheWebhookRowsLockedEveryRoadEndsInTimeAndSaysTheOutcomeIsNotKnown) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    RowLock lock;
    ASSERT_NO_FATAL_FAILURE(end_with_events_queued(road, [&] { lock_webhook_rows(lock); }));
    std::size_t not_known = 0;
    for (const auto& line : drop_lines(exit_log)) {
      EXPECT_FALSE(says_recorded(line)) << line;
      if (says_not_known(line)) ++not_known;
    }
    EXPECT_GE(not_known, kMade - received) << exit_log;
    lock.tx.reset();
    std::string status;
    for (int i = 0; i < 100 && (status = status_of(webhook_id)) != "failed"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status, "failed") << "the record that went did not land";
    if (road.restart) {
      EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
    }
  }
}

// With the webhook rows locked the restart's close lasts past its records' share of the exit
// deadline; SIGTERM or SIGINT 500 ms into it ends the process (the same pid, status 0) within
// the deadline instead of starting the new program, each queued event still with its line that
// says it was not recorded or that its outcome is not known, and nothing serves the port
// afterwards.
TEST_F(ExitRoads, AStopSignalDuringTheRestartsCloseEndsTheProcess) {
  const Road* first = kRoads;
  for (const Road& road : kRoads) {
    if (road.restart) continue;
    SCOPED_TRACE(road.name);
    if (&road != first) {
      TearDown();
      ASSERT_NO_FATAL_FAILURE(SetUp());
    }
    ASSERT_NO_FATAL_FAILURE(launch_signed_in());
    ASSERT_EQ(make_events(kMade).size(), kMade - 2);
    received = settled_count();
    ASSERT_LT(received, kMade) << "no event stayed queued";
    RowLock lock;
    ASSERT_NO_FATAL_FAILURE(lock_webhook_rows(lock));
    const std::size_t before = log_text().size();

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client->call("plugin:process|restart").body, "null");
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(pid, road.signal), 0);
    ASSERT_NO_FATAL_FAILURE(expect_ended_after_restart(pid, start, log));
    exit_log = log_text().substr(before);
    // The new program's main thread says this before it looks for a stop signal.
    EXPECT_EQ(occurrences(log_text(), "Kestrelvane Browser is serving on"), 1u) << "the new program started";
    std::size_t not_recorded = 0;
    for (const auto& line : drop_lines(exit_log)) {
      EXPECT_FALSE(says_recorded(line)) << line;
      if (says_not_recorded(line) || says_not_known(line)) ++not_recorded;
    }
    EXPECT_GE(not_recorded, kMade - received) << exit_log;
    EXPECT_EQ(client->call("get_backend_status").status, 0) << "something still serves the port";
  }
}

// Deliveries of 2 s each: the events past the waiting producers wait in the queue and still
// carry the time their command made them, not the time they were sent.
TEST_F(ExitEvents, AQueuedEventCarriesTheTimeItWasMade) {
  receiver->set_mode(WebhookReceiver::Mode::Ok);
  receiver->set_delay(2s);
  ASSERT_NO_FATAL_FAILURE(launch_signed_in());
  struct Made {
    std::chrono::system_clock::time_point asked, answered;
  };
  std::map<std::string, Made> made;
  std::mutex m;
  std::vector<std::thread> callers;
  constexpr std::size_t kMade = 8;
  for (std::size_t i = 0; i < kMade; ++i) {
    callers.emplace_back([&, i] {
      const auto asked = std::chrono::system_clock::now();
      auto r = client->call("create_saved_search", json{{"name", "Timed " + std::to_string(i)}, {"filters", json::object()}}.dump());
      const auto answered = std::chrono::system_clock::now();
      std::lock_guard lock(m);
      if (r.status == 200) made[json::parse(r.body)["id"].get<std::string>()] = {asked, answered};
    });
    if (i < 2) std::this_thread::sleep_for(300ms);
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(made.size(), kMade);
  ASSERT_TRUE(receiver->wait_for(kMade, 60s)) << receiver->count() << "\n" << log_text();

  const auto steady_now = std::chrono::steady_clock::now();
  const auto system_now = std::chrono::system_clock::now();
  std::size_t waited = 0;
  for (const auto& request : receiver->requests()) {
    auto envelope = json::parse(request.body);
    const std::string id = envelope["data"]["search_id"].get<std::string>();
    ASSERT_EQ(made.count(id), 1u) << request.body;
    auto at = utc_time(envelope["timestamp"].get<std::string>());
    ASSERT_TRUE(at) << request.body;
    EXPECT_GE(*at, made[id].asked - 1s) << request.body;
    EXPECT_LE(*at, made[id].answered + 1s) << request.body;
    const auto arrived = system_now - (steady_now - request.at);
    if (arrived - *at > 1500ms) ++waited;
  }
  EXPECT_GT(waited, 0u) << "no event waited in the queue";
}

}  // namespace
}  // namespace exit_test
