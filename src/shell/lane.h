// A bounded lane: work that waits on one slow peer runs on threads of its own, so that stalled
// calls hold none of the workers everything else needs. At most `capacity` calls and jobs are
// queued or running at once; one more is refused at once, and a call that waits `max_wait` in
// the queue without a thread is refused then and never runs. Calls and jobs run in the order
// they came. Thread-safe; the owner stops it before exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell {

struct LaneSpec {
  std::size_t threads = 1;
  std::size_t capacity = 1;
  // The rejection text a refused command answers.
  std::string busy_text;
  // A call queued this long without a thread is refused.
  std::chrono::milliseconds max_wait{30'000};
};

class Lane {
 public:
  explicit Lane(LaneSpec spec);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues a job that waits as long as it must; false, with nothing queued, when the lane is
  // full or stopped.
  bool try_post(std::function<void()> job);
  // Queues a call: as try_post, but when it has waited max_wait without a thread it is taken
  // out and `refuse` runs (on a thread of the lane's) instead of `job`.
  bool try_post_call(std::function<void()> job, std::function<void()> refuse);
  // Lets running jobs end and drops the queued calls and jobs; later posts are refused.
  void stop();

  const LaneSpec& spec() const { return spec_; }
  // Calls and jobs queued or running now.
  std::size_t load() const;
  // True once stop() has begun.
  bool stopped() const;

 private:
  struct Item {
    std::uint64_t order = 0;
    std::function<void()> job;
    std::function<void()> refuse;  // a call's
    std::chrono::steady_clock::time_point deadline{};
  };
  bool admit(Item item, bool call);
  void work();
  void watch();

  LaneSpec spec_;
  mutable std::mutex m_;
  std::condition_variable work_cv_, watch_cv_;
  std::deque<Item> calls_;  // calls, oldest first
  std::deque<Item> jobs_;   // jobs, oldest first
  std::uint64_t next_order_ = 0;
  std::size_t load_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace shell
