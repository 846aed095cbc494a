// The close's records reach the database though the webhook rows are held and new connections
// are slow: the process's connections to its application database pass a relay that takes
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

}  // namespace
}  // namespace exit_test
