// A bounded lane: work that waits on one slow peer runs on threads of its own, so that stalled
// calls hold none of the workers everything else needs. At most `capacity` calls and jobs are
// queued or running at once; one more is refused at once, and a call that waits `max_wait` in
// the queue without a thread is refused then and never runs. Events wait apart from that cap,
// bounded by their bytes, and are never refused for their wait. Everything queued is taken in
// the order it came. Thread-safe; the owner stops it before exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
  // Bytes of events that may wait for a thread; 0: the lane takes no events.
  std::size_t event_bytes = 0;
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
  // Queues an event of `bytes` bytes; false, with nothing queued, when the waiting events'
  // bytes would pass event_bytes or the lane is stopped. When the lane stops before the event
  // ran, `abandon` runs instead, on the stopping thread.
  bool try_post_event(std::size_t bytes, std::function<void()> job, std::function<void()> abandon);
  // Abandons the queued events (their `abandon` runs on this thread) and takes no more; calls
  // and jobs go on. Returns once the abandons ended or `deadline` passed.
  void close_events(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Lets running jobs end, drops the queued calls and jobs and abandons the queued events;
  // later posts are refused.
  void stop();

  const LaneSpec& spec() const { return spec_; }
  // Calls and jobs queued or running now.
  std::size_t load() const;
  // Bytes of the events waiting for a thread now.
  std::size_t waiting_event_bytes() const;
  // True once stop() has begun.
  bool stopped() const;
  // True once close_events() or stop() has begun.
  bool events_closed() const;

 private:
  struct Item {
    std::uint64_t order = 0;
    std::function<void()> job;
    std::function<void()> fallback;  // a call's refusal or an event's abandon
    std::chrono::steady_clock::time_point deadline{};
    std::size_t bytes = 0;  // an event's; 0 for calls and jobs
    bool counted = true;    // counts towards capacity
  };

  bool admit(Item item, bool call);
  void work();
  void watch();

  LaneSpec spec_;
  mutable std::mutex m_;
  std::condition_variable work_cv_, watch_cv_;
  std::deque<Item> calls_;  // calls, oldest first
  std::deque<Item> queue_;  // jobs and events
  std::uint64_t next_order_ = 0;
  std::size_t load_ = 0;
  std::size_t event_bytes_ = 0;
  bool stopped_ = false;
  bool events_closed_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace shell
