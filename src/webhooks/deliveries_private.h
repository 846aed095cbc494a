// What the two halves of the delivery home share (deliveries.cpp: the delivery; announce.cpp:
// the announcement, its read, the wait for it and the queueing): the producer's countdown, an
// event with its charge, a queued delivery, and the lines. Private to src/webhooks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "webhooks/closing.h"
#include "webhooks/deliveries.h"

namespace webhooks {
namespace delivery_lines {

inline constexpr std::string_view kStopping = "the application is stopping";

template <class... Args>
void out_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
  std::fflush(stdout);
}

template <class... Args>
void err_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace delivery_lines

struct Deliveries::Countdown {
  explicit Countdown(std::size_t n) : left(n) {}
  void one() {
    std::lock_guard lock(m);
    if (left > 0 && --left == 0) cv.notify_all();
  }
  void end() {
    std::lock_guard lock(m);
    left = 0;
    cv.notify_all();
  }
  void wait_for(std::chrono::milliseconds most) {
    std::unique_lock lock(m);
    cv.wait_for(lock, most, [this] { return left == 0; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t left;
};

// One event, shared by its deliveries: its body and its bytes, charged in the room or waiting
// for it (room.h) until the last of them ended.
struct Deliveries::Event {
  std::shared_ptr<const std::string> body;
  std::string tenant_id;
  std::size_t bytes = 0;
  bool in_room = false;
  bool waits = false;    // in `waiting_`: its deliveries stay queued until it enters the room
  std::size_t held = 0;  // its deliveries queued or in flight
};

// A queued delivery, or a mark (no event) that records "failed" when reached.
struct Deliveries::Entry {
  std::shared_ptr<Event> event;
  Note note;
  std::optional<std::string> mark;  // why the marked event was not queued
  std::shared_ptr<Countdown> done;
  Stamp stamp;  // its event's (a mark's: the event of the highest place it stands for)
};

}  // namespace webhooks
