// Two processes on one application database, signed in as the same user, the second one with its
// clock 10 minutes ahead (libfaketime preloaded; its monotonic clock left alone). Each step makes
// one event in one process, answered as the step says; the webhook then reads that step's outcome
// within seconds, whichever process's clock is ahead, and the "last triggered" time get_webhooks
// shows is never in the future. An event the process ahead lost at its exit reads "failed" with
// a line, and the next event's outcome in the process on time stands after it.
#include <filesystem>

#include "app/exit_fixture.h"

namespace exit_test {
namespace {

// The provider's tokens outlive the skew, so the process ahead takes them as fresh.
const bool kTokensOutliveTheSkew = (auth_test::provider_options().access_token_ttl = 3600, true);

constexpr auto kAhead = std::chrono::minutes(10);

// libfaketime as Debian installs it, empty when it is not there.
std::string faketime_library() {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
    const auto lib = dir.path() / "faketime" / "libfaketime.so.1";
    if (std::filesystem::exists(lib, ec)) return lib.string();
  }
  return {};
}

class SkewedClock : public ExitEvents {
 protected:
  // The process on time with the webhook at the receiver (answering 200), then the process
  // ahead beside it, signed in as the same user: the current one. Call under
  // ASSERT_NO_FATAL_FAILURE.
  void launch_on_time_and_ahead() {
    ASSERT_TRUE(kTokensOutliveTheSkew);
    const std::string faketime = faketime_library();
    ASSERT_FALSE(faketime.empty()) << "libfaketime is missing: run scripts/setup.sh";
    receiver->set_mode(WebhookReceiver::Mode::Ok);
    ASSERT_NO_FATAL_FAILURE(launch_signed_in());
    process_env = {"LD_PRELOAD=" + faketime, "FAKETIME=+10m", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    ASSERT_NO_FATAL_FAILURE(launch_beside());
  }
  // The webhook's "last triggered" time as get_webhooks answers in the current process.
  std::string last_triggered() {
    auto listed = client->call("get_webhooks");
    EXPECT_EQ(listed.status, 200) << listed.body;
    for (const auto& w : json::parse(listed.body))
      if (w["id"] == webhook_id && w["last_triggered_at"].is_string()) return w["last_triggered_at"].get<std::string>();
    return {};
  }
};

TEST_F(SkewedClock, TheLatestEventsOutcomeStandsWhateverEachProcesssClockSays) {
  ASSERT_NO_FATAL_FAILURE(launch_on_time_and_ahead());

  const struct {
    const char* what;
    bool ahead;
    WebhookReceiver::Mode answer;
    const char* reads;
  } steps[] = {
      {"a success in the process ahead", true, WebhookReceiver::Mode::Ok, "success"},
      {"a later failure in the process on time", false, WebhookReceiver::Mode::Error, "failed"},
      {"a later failure in the process ahead", true, WebhookReceiver::Mode::Error, "failed"},
      {"a later success in the process on time", false, WebhookReceiver::Mode::Ok, "success"},
  };
  bool current_ahead = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.ahead != current_ahead) {
      swap_with_aside(0);
      current_ahead = step.ahead;
    }
    receiver->set_mode(step.answer);
    const std::size_t before = receiver->count();
    auto made = make_event(step.what);
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_TRUE(receiver->wait_for(before + 1, 20s)) << log_text();
    if (step.ahead) {
      // The envelope carries the process's own clock: the skew took hold.
      const auto sent = utc_time(json::parse(receiver->requests().back().body)["timestamp"].get<std::string>());
      ASSERT_TRUE(sent);
      EXPECT_GT(*sent, std::chrono::system_clock::now() + kAhead - 1min);
    }
    std::string status;
    for (int i = 0; i < 50 && (status = status_of(webhook_id)) != step.reads; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status, step.reads) << log_text();
    const auto shown = utc_time(last_triggered());
    ASSERT_TRUE(shown) << "no last triggered time";
    EXPECT_LE(*shown, std::chrono::system_clock::now()) << "the last triggered time is in the future";
    EXPECT_GT(*shown, std::chrono::system_clock::now() - 1min);
  }
}

// The process ahead ends (SIGTERM) while a create_saved_search waits at its write behind a lock
// of the test: the exit records its event lost, the webhook reading "failed" with a line and a
// "last triggered" time that is not in the future; the next event, made in the process on time
// and delivered, reads "success" after it.
TEST_F(SkewedClock, AnEventLostAtTheExitOfTheProcessAheadLeavesTheNextOutcomeStanding) {
  ASSERT_NO_FATAL_FAILURE(launch_on_time_and_ahead());
  ASSERT_EQ(make_event("Before").status, 200);
  ASSERT_TRUE(receiver->wait_for(1, 20s)) << log_text();
  for (int i = 0; i < 100 && status_of(webhook_id) != "success"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(status_of(webhook_id), "success");

  RowLock lock;
  ASSERT_NO_FATAL_FAILURE(hold_lock(lock, "LOCK TABLE saved_searches IN EXCLUSIVE MODE"));
  auto held = std::async(std::launch::async, [this] { return make_event("Held"); });
  ASSERT_TRUE(waits_for_lock_on("saved_searches")) << "the command does not wait at its write";
  const std::size_t before = log_text().size();
  std::chrono::steady_clock::duration took{};
  ASSERT_NO_FATAL_FAILURE(end_by(kRoads[0], took));
  const std::string exit_log = log_text().substr(before);
  EXPECT_EQ(status_of(webhook_id), "failed") << exit_log;
  const auto lines = drop_lines(exit_log);
  ASSERT_FALSE(lines.empty()) << exit_log;
  EXPECT_TRUE(says_recorded(lines.front())) << lines.front();
  const auto marked = utc_time(
      PgServer::query_value(app_url, "SELECT last_triggered_at FROM webhooks WHERE id = '" + webhook_id + "'")
          .value_or(""));
  ASSERT_TRUE(marked);
  EXPECT_LE(*marked, std::chrono::system_clock::now()) << "the lost event's time is in the future";
  ASSERT_TRUE(lock.tx->commit());
  held.wait_for(10s);

  swap_with_aside(0);  // the process on time
  const std::size_t arrived = receiver->count();
  ASSERT_EQ(make_event("After").status, 200);
  ASSERT_TRUE(receiver->wait_for(arrived + 1, 20s)) << log_text();
  std::string status;
  for (int i = 0; i < 50 && (status = status_of(webhook_id)) != "success"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, "success") << log_text();
  const auto shown = utc_time(last_triggered());
  ASSERT_TRUE(shown) << "no last triggered time";
  EXPECT_LE(*shown, std::chrono::system_clock::now()) << "the last triggered time is in the future";
}

}  // namespace
}  // namespace exit_test
