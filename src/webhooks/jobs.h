// The delivery home's database threads: each job runs once, on the first thread free, as soon as
// it is posted or once the time it is due came. A job's failure is logged, never thrown. `post`
// takes only this object's own lock, so it may be called under any lock of the home.
// Thread-safe; `stop()` drops the jobs not started and waits for those running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace webhooks {

// Runs a step whose failures are logged ("Webhook dispatch failed: ..."), never thrown.
template <class F>
void logging_failures(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Webhook dispatch failed: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "Webhook dispatch failed: unexpected error\n");
  }
}

class Jobs {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Jobs(std::size_t threads);
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Nothing once stopped.
  void post(std::function<void()> job);
  void post_at(Clock::time_point at, std::function<void()> job);
  void stop();

 private:
  void work();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> now_;
  std::multimap<Clock::time_point, std::function<void()>> later_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace webhooks
