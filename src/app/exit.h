// The one way the process ends or replaces itself (a stop signal, the window closed, a restart),
// bounded by the exit deadline. Its steps, in order, each from the exit's request at t0:
//  1. at once: a waiting sign-in is cancelled, and the registry of owed webhook events
//     (webhooks/owed.h) is closed, so a command that may make an event and begins now is
//     refused before its first write;
//  2. until t0 + kOwedEventTime (1 s): the events the running commands owe are waited for
//     until the deliveries take them (queued, waiting for their webhooks' read, or found to have
//     none); those still owed then are lost, their commands write nothing more, and only those
//     whose command had begun to write go to the close;
//  3. from then, for kEventRecordTime (1.5 s, so by t0 + 2.5 s): the deliveries' close
//     (webhooks/deliveries.h) records the events still queued or waiting for their webhooks'
//     read and the lost ones "failed", and the owed outcomes, on the close's own connection,
//     its statements sent until 250 ms before its deadline; every such event has its line
//     (recorded, NOT recorded, or not known) by then;
//  4. until t0 + the caller's answer time (kRestartAnswerTime, 150 ms, for the restart's answer;
//     kSignInAnswerTime, 200 ms, for a cancelled sign-in's);
//  5. the host stops within the time left to t0 + kExitDeadline less 250 ms, at most
//     kHostStopTime (2 s);
//  6. the caller's finish (exit, or run the new program). A watchdog runs the finish at
//     t0 + kExitDeadline (4 s) whatever still runs; a later exit leaves it to the first.
// Thread-safe: any thread may begin it; only the first one goes through.
#pragma once

#include <chrono>
#include <functional>

#include "shell/host.h"
#include "shell/platform.h"

namespace app {

using ExitClock = std::chrono::steady_clock;

inline constexpr auto kExitDeadline = std::chrono::milliseconds(4000);
inline constexpr auto kOwedEventTime = std::chrono::milliseconds(1000);
inline constexpr auto kEventRecordTime = std::chrono::milliseconds(1500);
inline constexpr auto kHostStopTime = std::chrono::milliseconds(2000);
// The restart's answer gets this long to reach its page before the host stops.
inline constexpr auto kRestartAnswerTime = std::chrono::milliseconds(150);
// A cancelled sign-in's answer gets this long to reach its page before the host stops.
inline constexpr auto kSignInAnswerTime = std::chrono::milliseconds(200);

// How an exit ends the process (exit, or execute the new program); `late` when the watchdog
// ends it. Never returns.
using Finish = std::function<void(bool late)>;

// Runs the steps above from `requested`; `answer_time` is step 4's. Never returns.
[[noreturn]] void end_process(shell::App& app, shell::Host& host, ExitClock::time_point requested,
                              std::chrono::milliseconds answer_time, const Finish& finish);

}  // namespace app
