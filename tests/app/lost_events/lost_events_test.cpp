// The real executable in --serve mode with many webhooks at receivers that answer in 0.2 s:
// each way the process ends (SIGTERM, SIGINT, the restart) leaves every webhook that lost events
// reading "failed" once the process has ended, also when its row was locked over the exit.
#include "app/exit_fixture.h"
#include "support/pg_relay.h"

namespace exit_test {
namespace {

// Each round ends at another moment of a 0.2 s delivery.
TEST_P(LostEvents, EveryWebhookThatLostEventsReadsFailed) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(end_with_deliveries_left([] {}, std::chrono::milliseconds(90 + 30 * round)));
    std::this_thread::sleep_for(2s);
    expect_losses_read_failed("after the end");
    ASSERT_NO_FATAL_FAILURE(stop_restarted());
  }
}

// The process's database connections pass a relay that takes 400 ms to open each one, so
// that the close's records cannot count on connections opened when they are needed.
TEST_P(LostEvents, WithTheRowsLockedOverTheExitEveryWebhookThatLostEventsReadsFailedOnceTheLockGoes) {
  test_support::PgRelay relay(PgServer::get().port());
  ASSERT_GT(relay.port(), 0);
  relay.set_connect_delay(400ms);
  route_app_url = [&relay](const std::string& url) { return relay.url_through(url); };
  RowLock lock;
  ASSERT_NO_FATAL_FAILURE(end_with_deliveries_left([&] { lock_webhook_rows(lock); }, 100ms));
  lock.tx.reset();
  std::this_thread::sleep_for(3s);
  expect_losses_read_failed("after the lock went");
  ASSERT_NO_FATAL_FAILURE(stop_restarted());
}

INSTANTIATE_TEST_SUITE_P(EachRoad, LostEvents, ::testing::ValuesIn(kRoads), road_name);

}  // namespace
}  // namespace exit_test
