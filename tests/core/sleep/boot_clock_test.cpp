// Durations measured in the world's time across a suspend of the machine: the kernel moves
// CLOCK_BOOTTIME and CLOCK_REALTIME on by the time asleep and leaves CLOCK_MONOTONIC as it was.
// This binary's own clock_gettime (taking the C library's place for its code) adds `slept_ns`
// to those two.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/boot_clock.h"
#include "db/leads_db/count_cache.h"

namespace {
std::atomic<std::int64_t> slept_ns{0};

void sleep_machine(std::chrono::milliseconds d) { slept_ns += std::chrono::nanoseconds(d).count(); }
}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  if (::syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  if (id != CLOCK_BOOTTIME && id != CLOCK_REALTIME) return 0;
  const std::int64_t slept = slept_ns.load();
  const std::int64_t ns = std::int64_t{ts->tv_nsec} + slept % 1'000'000'000;
  ts->tv_sec += slept / 1'000'000'000 + ns / 1'000'000'000;
  ts->tv_nsec = ns % 1'000'000'000;
  return 0;
}

namespace {

using namespace std::chrono_literals;

TEST(BootClock, CountsTheTimeAsleepThatTheMonotonicClockLeavesOut) {
  const auto boot = core::BootClock::now();
  const auto mono = std::chrono::steady_clock::now();
  sleep_machine(2h);
  EXPECT_GE(core::BootClock::now() - boot, 2h);
  EXPECT_LT(std::chrono::steady_clock::now() - mono, 1min);
}

// A lead count stored before a sleep longer than its life is not served after waking.
TEST(BootClock, TheLeadCountCacheAgesItsEntriesWhileTheMachineSleeps) {
  const struct {
    const char* what;
    std::chrono::milliseconds slept;
    bool kept;
  } cases[] = {
      {"a sleep of 10 s", 10s, true},
      {"a sleep of 31 s", 31s, false},
      {"a sleep of two hours", 2h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db::leads_db::LeadCountCache cache;
    cache.insert("k", 42);
    sleep_machine(c.slept);
    EXPECT_EQ(cache.get("k").has_value(), c.kept);
  }
}

}  // namespace
