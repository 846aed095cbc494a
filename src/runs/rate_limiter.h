// The tuning of a parallel enrichment or validation run and its rate limiter: request starts
// spaced by an interval that doubles on HTTP 429 and decays back after good answers, at most
// `max_concurrent` requests in flight, and the count of 429s in a row that opens the breaker.
// One limiter per run, shared by the run's thread (acquire) and its tasks; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace runs {

struct RunConfig {
  std::uint64_t max_idle_connections_per_host = 3;
  std::uint64_t request_timeout_secs = 45;
  std::uint64_t retry_backoff_ms = 1500;
  std::uint32_t max_retry_rounds = 3;
  std::uint32_t requests_per_second = 2;
  std::uint32_t max_concurrent = 3;
};

inline constexpr std::uint32_t kCircuitBreakerThreshold = 10;
inline constexpr std::uint32_t kMaxIntervalMs = 10'000;

class RateLimiter {
 public:
  // One request slot. Given back exactly once: by record_success, record_rate_limited or
  // release, or by its destructor on any other way out (an exception included).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { give_back(); }
    bool held() const { return owner_ != nullptr; }

   private:
    friend class RateLimiter;
    explicit Permit(RateLimiter* owner) : owner_(owner) {}
    void give_back();
    RateLimiter* owner_ = nullptr;
  };

  // Interval 1000 / requests_per_second ms (100 ms for 0); the pacing clock starts now.
  RateLimiter(std::uint32_t requests_per_second, std::uint32_t max_concurrent);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Waits until the interval has passed since the last start (the gate is held across the
  // sleep), records the start, then waits for a free slot.
  Permit acquire();
  // A good answer: the streak ends, the interval decays by a tenth towards the base.
  void record_success(Permit permit);
  // A 429: the streak grows, the interval doubles (at most 10 s); a line on stderr from the
  // fifth in a row on.
  void record_rate_limited(Permit permit);
  // Any other outcome: only the slot goes back.
  void release(Permit permit);

  std::uint32_t consecutive_429() const { return consecutive_429_.load(); }
  bool is_tripped() const { return consecutive_429() >= kCircuitBreakerThreshold; }
  std::uint32_t current_interval_ms() const { return current_interval_ms_.load(); }
  std::uint32_t base_interval_ms() const { return base_interval_ms_; }
  std::uint32_t free_permits() const;

 private:
  void give_back_slot();

  std::mutex pacing_;  // guards last_request_, held across the pacing sleep
  std::chrono::steady_clock::time_point last_request_;
  mutable std::mutex slots_m_;
  std::condition_variable slots_cv_;
  std::uint32_t free_slots_;
  std::atomic<std::uint32_t> current_interval_ms_;
  const std::uint32_t base_interval_ms_;
  std::atomic<std::uint32_t> consecutive_429_{0};
};

}  // namespace runs
