#include "app/exit.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/app_state.h"
#include "auth/sign_in.h"
#include "commands/common.h"
#include "webhooks/deliveries.h"
#include "webhooks/owed.h"

namespace app {
namespace {

// The host's stop ends this long before the deadline.
constexpr auto kHostStopMargin = std::chrono::milliseconds(250);

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The first call finishes: the exit's own end or its watchdog, whichever comes first.
[[noreturn]] void finish_once(const Finish& finish, bool late) {
  static std::atomic<bool> finished{false};
  if (!finished.exchange(true)) finish(late);
  wait_forever();
}

// Step 3: the close, given the lost events (made here when only they need it).
void close_deliveries(shell::App& app, std::vector<webhooks::LostEvent> lost, ExitClock::time_point deadline) {
  auto deliveries = app.state<webhooks::Deliveries>();
  if (!deliveries && !lost.empty()) {
    auto state = app.state<AppState>();
    if (state && state->webhook_client && state->keystore) deliveries = commands::webhook_deliveries(app, *state);
  }
  if (deliveries) deliveries->close(deadline, std::move(lost));
}

}  // namespace

void end_process(shell::App& app, shell::Host& host, ExitClock::time_point requested,
                 std::chrono::milliseconds answer_time, const Finish& finish) {
  static std::atomic<bool> begun{false};
  if (begun.exchange(true)) wait_forever();
  std::thread([finish, requested] {
    std::this_thread::sleep_until(requested + kExitDeadline);
    finish_once(finish, true);
  }).detach();
  // 1 and 2.
  if (auth::cancel_sign_in_for_exit()) answer_time = std::max(answer_time, kSignInAnswerTime);
  auto lost = webhooks::OwedEvents::process().end(requested + kOwedEventTime);
  // 3.
  close_deliveries(app, std::move(lost), std::min(ExitClock::now(), requested + kOwedEventTime) + kEventRecordTime);
  // 4 and 5.
  std::this_thread::sleep_until(requested + answer_time);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(requested + kExitDeadline - ExitClock::now());
  host.stop(std::clamp(left - kHostStopMargin, std::chrono::milliseconds(0), kHostStopTime));
  finish_once(finish, false);
}

}  // namespace app
