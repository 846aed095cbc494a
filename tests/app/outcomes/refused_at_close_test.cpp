// A command that makes an event, begun during the exit, is refused before its first write: one
// event in flight to a receiver that holds it; the road's request; 0.1 s later a
// create_saved_search answers that the application is stopping and stores nothing; only then
// does the receiver answer the delivery in flight. Once everything settled the receiver got
// only that event and the row reads its "success": no event was made, so none was lost.
#include "app/exit_fixture.h"

namespace exit_test {
namespace {

class RefusedAtTheClose : public ExitEvents, public ::testing::WithParamInterface<Road> {};

TEST_P(RefusedAtTheClose, ACommandBegunDuringTheExitIsRefusedBeforeItWrites) {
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
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, R"("The application is stopping; please try again once it has restarted.")");
  EXPECT_EQ(PgServer::query_value(app_url, "SELECT count(*) FROM saved_searches WHERE name = 'Refused'").value_or("?"),
            "0");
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
  EXPECT_EQ(status_of(webhook_id), "success") << log_text().substr(before);
  EXPECT_TRUE(drop_lines(log_text().substr(before)).empty()) << log_text().substr(before);
}

INSTANTIATE_TEST_SUITE_P(EachRoad, RefusedAtTheClose, ::testing::ValuesIn(kRoads), road_name);

}  // namespace
}  // namespace exit_test
