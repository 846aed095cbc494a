/*
 * Runs posted functions on a fixed set of threads that share two queues under `m_`: `now_` in
 * order of arrival and `later_` sorted by due time. A worker moves due jobs from `later_` to
 * `now_`, takes the front one and runs it with the lock released.
 */
#include "webhooks/jobs.h"

#include <algorithm>

namespace webhooks {

Jobs::Jobs(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

Jobs::~Jobs() { stop(); }

// A second call finds no thread left to join. A job must not call it, since a thread cannot join
// itself.
void Jobs::stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    now_.clear();
    later_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Jobs::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    now_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Jobs::post_at(Clock::time_point at, std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    later_.emplace(at, std::move(job));
  }
  cv_.notify_one();
}

void Jobs::work() {
  std::unique_lock lock(m_);
  for (;;) {
    if (stopping_) return;
    while (!later_.empty() && later_.begin()->first <= Clock::now()) {
      now_.push_back(std::move(later_.begin()->second));
      later_.erase(later_.begin());
    }
    if (now_.empty()) {
      if (later_.empty())
        cv_.wait(lock);
      else
        cv_.wait_until(lock, later_.begin()->first);
      // Starts over whatever the wake was for: a stop, a new job, a due time or a spurious wake.
      continue;
    }
    auto job = std::move(now_.front());
    now_.pop_front();
    lock.unlock();
    logging_failures(job);
    // Destroys the job's captures while unlocked, so a destructor that posts here does not
    // deadlock on `m_`.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace webhooks
