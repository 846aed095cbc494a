// The limiter on its own: intervals, doubling and decay, the breaker, permits.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "runs/rate_limiter.h"

namespace {

using runs::RateLimiter;
using Clock = std::chrono::steady_clock;

TEST(RateLimiter, IntervalFromTheRate) {
  // The interval is 1000 ms divided by the rate and rounded down: 3 gives 333 and 7 gives 142. A
  // rate of 0 cannot be divided by and gives 100 ms.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 100}, {1, 1000}, {2, 500}, {3, 333}, {7, 142}};
  for (auto [rate, interval] : cases) {
    RateLimiter l(rate, 3);
    EXPECT_EQ(l.current_interval_ms(), interval) << rate;
    EXPECT_EQ(l.base_interval_ms(), interval) << rate;
  }
}

TEST(RateLimiter, DoublesOn429UpToTheCeilingAndTripsAtTen) {
  // Rate 2 starts at 500 ms. Each 429 doubles that, 1000, 2000, 4000, 8000, and the fifth would
  // give 16000 but stops at the ceiling of 10000.
  RateLimiter l(2, 3);
  testing::internal::CaptureStderr();
  std::vector<std::uint32_t> intervals;
  for (int i = 0; i < 11; ++i) {
    // Read before the next 429 is recorded, so at i = 10 exactly ten have been counted and the
    // breaker is open.
    EXPECT_EQ(l.is_tripped(), i >= 10) << i;
    l.record_rate_limited(RateLimiter::Permit{});
    intervals.push_back(l.current_interval_ms());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(intervals, (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000, 10000, 10000,
                                                   10000}));
  EXPECT_EQ(l.consecutive_429(), 11u);
  EXPECT_TRUE(l.is_tripped());
  // The first four 429s leave no message; from the fifth on the count and the new interval are
  // printed.
  EXPECT_EQ(err.find("RateLimiter: 4 "), std::string::npos);
  EXPECT_NE(err.find("RateLimiter: 5 consecutive 429s \u2014 interval now 10000ms\n"), std::string::npos);
  EXPECT_NE(err.find("RateLimiter: 11 consecutive 429s \u2014 interval now 10000ms\n"), std::string::npos);
  // The default-made permits held no slot, so giving back eleven of them must not raise the free
  // count above 3.
  EXPECT_EQ(l.free_permits(), 3u);
}

TEST(RateLimiter, DecaysTowardsTheBaseAndOnlyGoodAnswersEndTheStreak) {
  // From 10000: 9000, 8100, 7290 ...
  RateLimiter slow(0, 3);  // base 100
  testing::internal::CaptureStderr();
  // From 100 ms seven doublings reach the ceiling: 200, 400, 800, 1600, 3200, 6400, then 12800 cut
  // to 10000.
  for (int i = 0; i < 7; ++i) slow.record_rate_limited(RateLimiter::Permit{});
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(slow.current_interval_ms(), 10000u);
  slow.release(RateLimiter::Permit{});
  EXPECT_EQ(slow.consecutive_429(), 7u) << "another failure keeps the streak";
  for (std::uint32_t expected : {9000u, 8100u, 7290u}) {
    slow.record_success(RateLimiter::Permit{});
    EXPECT_EQ(slow.current_interval_ms(), expected);
  }
  EXPECT_EQ(slow.consecutive_429(), 0u);
  // A tenth off each time would go on below the base; the interval has to stop at 100 ms.
  for (int i = 0; i < 100; ++i) slow.record_success(RateLimiter::Permit{});
  EXPECT_EQ(slow.current_interval_ms(), 100u);
}

TEST(RateLimiter, PacesStartsAndBoundsSlots) {
  // The pacing clock starts when the limiter is made, so two starts take 200 ms from a time
  // read before it, however the threads are scheduled.
  const auto t0 = Clock::now();
  RateLimiter l(10, 2);  // 100 ms
  auto a = l.acquire();
  auto b = l.acquire();
  const auto t2 = Clock::now();
  EXPECT_GE(t2 - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(l.free_permits(), 0u);
  auto third = std::async(std::launch::async, [&] { return l.acquire(); });
  // By 400 ms the pacing interval of 100 ms has long passed, so what holds the third call back is
  // the lack of a free slot.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  l.release(std::move(a));
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a slot given back wakes the waiter";
  auto c = third.get();
  EXPECT_EQ(l.free_permits(), 0u) << "the woken acquire holds the slot that came back";
  l.release(std::move(c));
  l.release(std::move(b));
  EXPECT_EQ(l.free_permits(), 2u);
}

TEST(RateLimiter, APermitComesBackOnceOnEveryWayOut) {
  RateLimiter l(1000, 1);
  try {
    // The permit is still held when the exception leaves the block, so its destructor has to give
    // the slot back.
    auto p = l.acquire();
    throw std::runtime_error("task broke");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(l.free_permits(), 1u);
  auto p = l.acquire();
  // Moving leaves p empty and the slot with moved. Giving back both must free one slot, so the
  // count ends at 1 and not 2.
  RateLimiter::Permit moved = std::move(p);
  l.record_success(std::move(moved));
  l.release(std::move(p));  // already given back: nothing more
  EXPECT_EQ(l.free_permits(), 1u);
}

}  // namespace
