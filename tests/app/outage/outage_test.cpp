// The real executable with its application database in a cluster of the test's own, stopped
// (pg_ctl stop -m fast) while two webhooks at receivers answering in 1 s have a backlog: a
// database that is away is not a webhook's answer. Back 3 s later, every event reaches each
// receiver once and the rows read "success"; kept away through SIGTERM, every webhook that
// lost events reads "failed" once the database takes its record, or each of its events has a
// line that says it was not recorded. An event whose read of its webhooks waits behind a lock
// when the database restarts is read again once it is back, and arrives.
#include "app/exit_fixture.h"

namespace exit_test {
namespace {

class Outage : public ExitEvents {
 protected:
  static constexpr std::size_t kWebhooks = 2, kCallers = 6, kEvents = 30;

  void SetUp() override {
    if (!cluster) cluster = PgServer::own_cluster();
    app_server = cluster.get();
    ExitEvents::SetUp();
  }
  void TearDown() override {
    ExitEvents::TearDown();
    if (cluster) (void)cluster->start();
  }

  // A signed-in process with the webhooks and every event made (each call answered), then the
  // database stopped once 3 events reached the first receiver. Call under
  // ASSERT_NO_FATAL_FAILURE.
  void stop_the_database_during_a_backlog() {
    ASSERT_NO_FATAL_FAILURE(launch());
    for (std::size_t i = 0; i < kWebhooks; ++i) {
      receivers.push_back(std::make_unique<WebhookReceiver>());
      ASSERT_EQ(receivers.back()->error(), "");
      receivers.back()->set_delay(1s);
      ids.emplace_back();
      ASSERT_NO_FATAL_FAILURE(create_webhook("Outage " + std::to_string(i), receivers.back()->url(), ids.back()));
    }
    std::mutex m;
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        for (std::size_t k = c; k < kEvents; k += kCallers) {
          auto r = make_event("Outage " + std::to_string(k));
          std::lock_guard lock(m);
          if (r.status == 200) searches.push_back(json::parse(r.body)["id"].get<std::string>());
        }
      });
    for (auto& t : callers) t.join();
    ASSERT_EQ(searches.size(), kEvents) << log_text();
    ASSERT_TRUE(receivers[0]->wait_for(3, 30s)) << log_text();
    ASSERT_LT(receivers[0]->count(), kEvents);
    ASSERT_TRUE(cluster->stop("fast"));
  }

  // How many times each search's event reached the receiver.
  static std::map<std::string, std::size_t> arrivals(const WebhookReceiver& at) {
    std::map<std::string, std::size_t> seen;
    for (const auto& request : at.requests()) ++seen[json::parse(request.body)["data"]["search_id"].get<std::string>()];
    return seen;
  }

  // Until every receiver got an event of each search, as long as some event arrives every 15 s
  // (at most 120 s in all).
  void wait_for_the_backlog() {
    auto total = [this] {
      std::size_t n = 0;
      for (const auto& r : receivers) n += r->count();
      return n;
    };
    auto last = total();
    auto moved = std::chrono::steady_clock::now();
    const auto until = moved + 120s;
    while (total() < kWebhooks * kEvents && std::chrono::steady_clock::now() < until) {
      if (total() != last) {
        last = total();
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > 15s) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::unique_ptr<PgServer> cluster;
  std::vector<std::unique_ptr<WebhookReceiver>> receivers;
  std::vector<std::string> ids, searches;
};

TEST_F(Outage, BackAfterThreeSecondsEveryEventArrivesOnceAndTheRowsReadSuccess) {
  ASSERT_NO_FATAL_FAILURE(stop_the_database_during_a_backlog());
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(running()) << "the process ended while the database was away\n" << log_text();
  ASSERT_TRUE(cluster->start());

  ASSERT_NO_FATAL_FAILURE(wait_for_the_backlog());
  for (std::size_t i = 0; i < kWebhooks; ++i) {
    SCOPED_TRACE("webhook " + std::to_string(i));
    EXPECT_EQ(settled_count(*receivers[i]), kEvents) << log_text();
    const auto seen = arrivals(*receivers[i]);
    std::size_t missing = 0, twice = 0;
    for (const auto& search : searches) {
      const std::size_t n = seen.count(search) ? seen.at(search) : 0;
      missing += n == 0;
      twice += n > 1;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(twice, 0u);
  }
  // The last outcomes may wait for their write to be tried again.
  for (std::size_t i = 0; i < kWebhooks; ++i) {
    std::string status;
    for (int tries = 0; tries < 100 && (status = status_of(ids[i])) != "success"; ++tries) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status, "success") << "webhook " << i << "\n" << log_text();
  }
  EXPECT_TRUE(running());
  EXPECT_EQ(client->call("get_backend_status").status, 200);
}

// The process ends while the database is away, and the database starts again as it ends: a
// record that the database took before the end reads "failed"; one it could not take is said
// to be not recorded (or not known, when its statement went and no answer came), never to be
// recorded.
TEST_F(Outage, KeptAwayThroughTheExitEveryWebhookThatLostEventsReadsFailedOrSaysNotRecorded) {
  ASSERT_NO_FATAL_FAILURE(stop_the_database_during_a_backlog());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(running()) << log_text();
  const std::size_t before = log_text().size();
  auto started = std::async(std::launch::async, [this] { return cluster->start(); });
  std::chrono::steady_clock::duration took{};
  ASSERT_NO_FATAL_FAILURE(end_by(kRoads[0], took));
  EXPECT_LT(took, kEndsWithin);
  ASSERT_TRUE(started.get());
  const std::string exit_log = log_text().substr(before);

  std::size_t losers = 0;
  for (std::size_t i = 0; i < kWebhooks; ++i) {
    SCOPED_TRACE("webhook " + std::to_string(i));
    const std::size_t got = settled_count(*receivers[i]);
    if (got >= kEvents) continue;
    ++losers;
    const auto lines = drop_lines(exit_log, ids[i]);
    // One event may still have been on its way when the close came: its own end says so.
    EXPECT_GE(lines.size() + 1, kEvents - got) << exit_log;
    const std::string status = status_of(ids[i]);
    for (const auto& line : lines) {
      if (says_recorded(line)) EXPECT_EQ(status, "failed") << line;
      if (status != "failed") EXPECT_TRUE(says_not_recorded(line) || says_not_known(line)) << line;
    }
  }
  EXPECT_GT(losers, 0u) << "every event was delivered before the end";
}

// A create_saved_search whose read of the tenant's webhooks waits behind another session's lock
// on the table when the database restarts (pg_ctl stop -m fast, started again 1 s later): the
// read the database never answered is no answer, so the event is read again and reaches each
// receiver once, and the rows read "success".
TEST_F(Outage, AnEventWhoseWebhooksReadWaitedWhenTheDatabaseRestartedArrives) {
  ASSERT_NO_FATAL_FAILURE(launch());
  for (std::size_t i = 0; i < kWebhooks; ++i) {
    receivers.push_back(std::make_unique<WebhookReceiver>());
    ASSERT_EQ(receivers.back()->error(), "");
    ids.emplace_back();
    ASSERT_NO_FATAL_FAILURE(create_webhook("Restart " + std::to_string(i), receivers.back()->url(), ids.back()));
  }
  RowLock lock;
  ASSERT_NO_FATAL_FAILURE(hold_lock(lock, "LOCK TABLE webhooks IN ACCESS EXCLUSIVE MODE"));
  auto made = std::async(std::launch::async, [this] { return make_event("Restarted"); });
  ASSERT_TRUE(waits_for_lock_on("webhooks")) << "the read of the webhooks does not wait behind the lock\n" << log_text();
  ASSERT_TRUE(cluster->stop("fast"));
  lock.tx.reset();
  lock.pool.reset();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(cluster->start());
  EXPECT_EQ(made.get().status, 200);

  for (std::size_t i = 0; i < kWebhooks; ++i) {
    SCOPED_TRACE("webhook " + std::to_string(i));
    EXPECT_TRUE(receivers[i]->wait_for(1, 30s)) << log_text();
    EXPECT_EQ(settled_count(*receivers[i]), 1u);
    std::string status;
    for (int tries = 0; tries < 100 && (status = status_of(ids[i])) != "success"; ++tries)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status, "success") << log_text();
  }
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace exit_test
