// Two processes on one application database, signed in as the same user, the second one with its
// clock 10 minutes ahead (libfaketime preloaded; its monotonic clock left alone). Each step makes
// one event in one process, answered as the step says; the webhook then reads that step's outcome
// within seconds, whichever process's clock is ahead, and the "last triggered" time get_webhooks
// shows is never in the future.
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
  ASSERT_TRUE(kTokensOutliveTheSkew);
  const std::string faketime = faketime_library();
  ASSERT_FALSE(faketime.empty()) << "libfaketime is missing: run scripts/setup.sh";
  receiver->set_mode(WebhookReceiver::Mode::Ok);
  ASSERT_NO_FATAL_FAILURE(launch_signed_in());  // the process on time
  process_env = {"LD_PRELOAD=" + faketime, "FAKETIME=+10m", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  ASSERT_NO_FATAL_FAILURE(launch_beside());  // the process ahead, now the current one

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

}  // namespace
}  // namespace exit_test
