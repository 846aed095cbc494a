// Two processes on the same databases, signed in as the same user: both deliver to the tenant's
// webhook. The first one's events are made first and wait behind a receiver that holds them;
// the second one's events come after, and it stops and records "failed" for those it lost.
// When the receiver lets go, the first one's older backlog is delivered and the row keeps
// "failed"; an event made after the loss, once delivered, reads "success".
#include "app/exit_fixture.h"

namespace exit_test {
namespace {

constexpr std::size_t kBacklog = 6;

class TwoProcesses : public ExitEvents {};

TEST_F(TwoProcesses, AnOlderBacklogOfAnotherProcessDoesNotWriteOverALaterLoss) {
  receiver->set_mode(WebhookReceiver::Mode::Ok);
  receiver->hold();
  ASSERT_NO_FATAL_FAILURE(launch_signed_in());
  ASSERT_EQ(make_events(kBacklog).size(), kBacklog - 2);  // the older backlog, in the first process
  ASSERT_NO_FATAL_FAILURE(launch_beside());
  ASSERT_EQ(make_events(kBacklog).size(), kBacklog - 2);  // the later events, in the second
  ASSERT_EQ(receiver->count(), 2u) << "one delivery of each process waits at the receiver";

  const std::size_t before = log_text().size();
  std::chrono::steady_clock::duration took{};
  ASSERT_NO_FATAL_FAILURE(end_by(kRoads[0], took));
  const std::string exit_log = log_text().substr(before);
  std::size_t recorded = 0;
  for (const auto& line : drop_lines(exit_log))
    if (says_recorded(line)) ++recorded;
  ASSERT_GT(recorded, 0u) << exit_log;
  ASSERT_EQ(status_of(webhook_id), "failed");

  swap_with_aside(0);
  receiver->release();
  EXPECT_TRUE(receiver->wait_for(kBacklog + 1, 60s)) << receiver->count() << "\n" << log_text();
  EXPECT_EQ(settled_count(), kBacklog + 1);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status_of(webhook_id), "failed") << "the older backlog wrote over the later loss\n" << log_text();

  auto later = make_event("After the loss");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_TRUE(receiver->wait_for(kBacklog + 2, 30s)) << log_text();
  std::string status;
  for (int tries = 0; tries < 100 && (status = status_of(webhook_id)) != "success"; ++tries)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, "success") << log_text();
}

}  // namespace
}  // namespace exit_test
