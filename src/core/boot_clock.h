// A clock that counts the time the machine slept and is never stepped (CLOCK_BOOTTIME), for
// durations measured in the world's time. Thread-safe.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace core {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// Milliseconds on BootClock.
inline std::int64_t boot_time_ms() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(BootClock::now().time_since_epoch()).count();
}

}  // namespace core
