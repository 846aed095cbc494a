/*
 * Paces request starts and caps how many run at once. `acquire` passes two gates in turn, the
 * pacing lock and then the count of free slots, and returns a permit holding a raw pointer back
 * here, so the limiter must outlive its permits. Handing the permit back with the outcome also
 * adjusts the interval that later calls to `acquire` read.
 */
#include "runs/rate_limiter.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace runs {
namespace {

std::uint32_t interval_for(std::uint32_t requests_per_second) {
  // Whole division: 3 requests per second give 333 ms.
  return requests_per_second == 0 ? 100 : 1000 / requests_per_second;
}

}  // namespace

RateLimiter::Permit& RateLimiter::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // A slot already held goes back first; overwriting the pointer would lose it for good.
    give_back();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void RateLimiter::Permit::give_back() {
  // The pointer is cleared before the slot goes back, so a later call or the destructor finds
  // nothing to return.
  if (owner_) std::exchange(owner_, nullptr)->give_back_slot();
}

RateLimiter::RateLimiter(std::uint32_t requests_per_second, std::uint32_t max_concurrent)
    : last_request_(std::chrono::steady_clock::now()),
      free_slots_(max_concurrent),
      current_interval_ms_(interval_for(requests_per_second)),
      base_interval_ms_(interval_for(requests_per_second)) {}

RateLimiter::Permit RateLimiter::acquire() {
  const auto interval = std::chrono::milliseconds(current_interval_ms_.load());
  {
    std::lock_guard gate(pacing_);
    const auto elapsed = std::chrono::steady_clock::now() - last_request_;
    if (elapsed < interval) std::this_thread::sleep_for(interval - elapsed);
    last_request_ = std::chrono::steady_clock::now();
  }
  std::unique_lock lock(slots_m_);
  slots_cv_.wait(lock, [this] { return free_slots_ > 0; });
  --free_slots_;
  return Permit(this);
}

void RateLimiter::record_success(Permit permit) {
  consecutive_429_.store(0);
  const std::uint32_t current = current_interval_ms_.load();
  if (current > base_interval_ms_) {
    // At least 1 ms, since a tenth of an interval under 10 ms rounds to 0 and the decay would
    // stall. With a base of 500, 1000 falls to 900, then 810; 505 would fall to 455 and is held at
    // 500.
    const std::uint32_t step = std::max<std::uint32_t>(current / 10, 1);
    current_interval_ms_.store(std::max(current - step, base_interval_ms_));
  }
  release(std::move(permit));
}

void RateLimiter::record_rate_limited(Permit permit) {
  const std::uint32_t n = consecutive_429_.fetch_add(1) + 1;
  const std::uint32_t doubled = current_interval_ms_.load() * 2u;
  // From 500 ms, five 429s in a row give 1000, 2000, 4000, 8000 and then 10000 instead of 16000.
  const std::uint32_t next = std::min(doubled, kMaxIntervalMs);
  current_interval_ms_.store(next);
  release(std::move(permit));
  if (n >= 5) fmt::print(stderr, "RateLimiter: {} consecutive 429s \u2014 interval now {}ms\n", n, next);
}

void RateLimiter::release(Permit permit) { permit.give_back(); }

std::uint32_t RateLimiter::free_permits() const {
  std::lock_guard lock(slots_m_);
  return free_slots_;
}

void RateLimiter::give_back_slot() {
  {
    std::lock_guard lock(slots_m_);
    ++free_slots_;
  }
  slots_cv_.notify_one();
}

}  // namespace runs
