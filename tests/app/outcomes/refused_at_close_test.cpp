// An event refused at the close leaves "failed": one event in flight to a receiver that holds
// it; the road's request; 0.1 s later a command makes another event for that webhook, which is
// not sent because the application is stopping (recorded as failed); only then does the
// receiver answer the delivery in flight. Once everything settled the row reads "failed": the
// older delivery's success does not write over the later event's refusal.
#include "app/exit_fixture.h"

namespace exit_test {
namespace {

class RefusedAtTheClose : public ExitEvents, public ::testing::WithParamInterface<Road> {};

TEST_P(RefusedAtTheClose, TheRowReadsFailedAfterTheDeliveryInFlightEnds) {
  const Road& road = GetParam();
  receiver->set_mode(WebhookReceiver::Mode::Ok);
  receiver->hold();
  ASSERT_NO_FATAL_FAILURE(launch_signed_in());
  waiting.push_back(std::async(std::launch::async, [this] { return make_event("In flight"); }));
  ASSERT_TRUE(receiver->wait_for(1, 20s)) << log_text();

  const std::size_t before = log_text().size();
  const auto start = std::chrono::steady_clock::now();
  if (road.restart)
    ASSERT_EQ(client->call("plugin:process|restart").body, "null");
  else
    ASSERT_EQ(::kill(pid, road.signal), 0);
  std::this_thread::sleep_for(100ms);
  auto refused = make_event("Refused");
  EXPECT_EQ(refused.status, 200) << refused.body;

  // The refusal's line, written once its record was taken; the delivery in flight ends after it.
  auto refusal = [&] {
    for (const auto& line : drop_lines(log_text().substr(before)))
      if (line.find("the application is stopping. Recorded as failed.") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 250 && !refusal(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(refusal()) << log_text().substr(before);
  EXPECT_EQ(status_of(webhook_id), "failed");
  receiver->release();

  if (road.restart) {
    while (occurrences(log_text(), "Connecting to app + leads databases") < 2) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, 15s) << "not restarted 15 s after the request";
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
  } else {
    ASSERT_NO_FATAL_FAILURE(reap(start + 15s));
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(receiver->count(), 1u) << "the refused event was sent";
  EXPECT_EQ(status_of(webhook_id), "failed") << log_text().substr(before);
}

INSTANTIATE_TEST_SUITE_P(EachRoad, RefusedAtTheClose, ::testing::ValuesIn(kRoads), road_name);

}  // namespace
}  // namespace exit_test
