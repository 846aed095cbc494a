// The close's records reach the database though the webhook rows are held and new connections
// are slow, on the connection it opened ahead: the process's connections to its application database pass a relay that takes
// 400 ms to open each one (as a remote server with TLS can), and another session holds the
// webhook rows from 0.5 s before the exit until 8 s after it. Once the lock went, every webhook
// that lost events reads "failed" (also after the restarted program stopped).
#include "app/exit_fixture.h"
#include "support/pg_relay.h"

namespace exit_test {
namespace {

class CloseRecords : public LostEvents {
 protected:
  void SetUp() override {
    relay = std::make_unique<test_support::PgRelay>(PgServer::get().port());
    ASSERT_GT(relay->port(), 0);
    relay->set_connect_delay(400ms);
    route_app_url = [this](const std::string& url) { return relay->url_through(url); };
    LostEvents::SetUp();
  }

  std::unique_ptr<test_support::PgRelay> relay;
};

TEST_P(CloseRecords, ThroughASlowRelayWithTheRowsHeldEveryWebhookThatLostEventsReadsFailed) {
  RowLock lock;
  ASSERT_NO_FATAL_FAILURE(end_with_deliveries_left(
      [&] {
        lock_webhook_rows(lock);
        std::this_thread::sleep_for(500ms);
      },
      100ms));
  std::this_thread::sleep_until(exit_began + 8s);
  lock.tx.reset();
  std::this_thread::sleep_for(3s);
  expect_losses_read_failed("after the lock went");
  ASSERT_NO_FATAL_FAILURE(stop_restarted());
}

INSTANTIATE_TEST_SUITE_P(SigtermAndRestart, CloseRecords, ::testing::Values(kRoads[0], kRoads[2]), road_name);

// Another session holds half the webhook rows until every database thread of the deliveries
// waits in a write behind them (holding its connection), and the relay then takes 20 s to open
// each new connection. The close records the other webhooks on the connection it opened ahead:
// each of them that lost events reads "failed" once the process is gone, before the lock goes;
// the held ones, whose record went and waited, read "failed" once it went.
class CloseOwnConnection : public CloseRecords {};

TEST_P(CloseOwnConnection, TheFreeWebhooksAreRecordedWhileTheDeliveriesHoldEveryConnectionOfTheirs) {
  constexpr std::size_t kHeld = kWebhooks / 2;
  RowLock lock;
  ASSERT_NO_FATAL_FAILURE(end_with_deliveries_left(
      [&] {
        ASSERT_NO_FATAL_FAILURE(lock_webhook_rows(lock, {ids.begin(), ids.begin() + kHeld}));
        auto waiting = [&] {
          return PgServer::query_value(app_url, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                                                "'Lock' AND datname = current_database()")
              .value_or("0");
        };
        for (int i = 0; i < 500 && std::stoul(waiting()) < kHeld; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(std::stoul(waiting()), kHeld) << "the deliveries' writes do not all wait behind the lock";
        relay->set_connect_delay(20s);
      },
      0ms));
  std::size_t losers = 0;
  for (std::size_t i = kHeld; i < kWebhooks; ++i) {
    if (receivers[i]->count() >= made) continue;
    ++losers;
    EXPECT_EQ(status_of(ids[i]), "failed") << "webhook " << i << " got " << receivers[i]->count() << " of " << made;
  }
  EXPECT_GT(losers, 0u) << "every free webhook had all its events delivered";
  lock.tx.reset();
  relay->set_connect_delay(0ms);
  std::this_thread::sleep_for(3s);
  expect_losses_read_failed("after the lock went");
}

INSTANTIATE_TEST_SUITE_P(Sigterm, CloseOwnConnection, ::testing::Values(kRoads[0]), road_name);

}  // namespace
}  // namespace exit_test
