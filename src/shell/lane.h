// A bounded lane: work that waits on one slow peer runs on threads of its own, so that stalled
// calls hold none of the workers everything else needs. At most `capacity` calls and jobs are
// queued or running at once; one more is refused at once, and a call that waits `max_wait` in
// the queue without a thread is refused then and never runs. Calls and jobs go before events,
// in the order they came. Events wait apart from that cap, bounded by their bytes per share and
// all together, and are never refused for their wait: each key's events run one at a time in
// the order posted, the keys with events waiting take turns, and events hold at most threads-1
// of the threads (so a call always finds one). Thread-safe; the owner stops it before exit.
#pragma once

#include <atomic>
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
#include <unordered_map>
#include <vector>

namespace shell {

struct LaneSpec {
  std::size_t threads = 1;
  std::size_t capacity = 1;
  // The rejection text a refused command answers.
  std::string busy_text;
  // A call queued this long without a thread is refused.
  std::chrono::milliseconds max_wait{30'000};
  // Bytes of events that may wait, all shares together; 0: the lane takes no events.
  std::size_t event_bytes = 0;
  // Bytes of events one share may hold waiting; 0: event_bytes.
  std::size_t share_bytes = 0;
};

// What a queued event does when the lane closes before it ran. `abandon` runs on a thread of
// the close's own, which the close may leave behind at its deadline: it calls `claim` once its
// outcome is known and reports it only when `claim` answered true. `unrecorded` runs instead
// (on the closing thread) for an event whose abandon had not claimed by the deadline.
struct Abandon {
  std::function<void(const std::function<bool()>& claim)> abandon;
  std::function<void()> unrecorded;
};

struct LaneEvent {
  std::string key;    // the unit of order and of turns
  std::string share;  // the unit of the byte bound
  std::size_t bytes = 0;
  std::function<void()> run;
  Abandon closed;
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
  // Queues an event behind its key's; false, with nothing queued, when its share's or all
  // shares' waiting bytes would pass their bound, or events are closed.
  bool try_post_event(LaneEvent event);
  // Queues a mark of no bytes behind its key's events (an event that could not be queued
  // keeps its place so); a mark right behind another joins it, and only the first runs. False
  // when events are closed.
  bool post_mark(LaneEvent mark);
  // Takes the queued events and marks out and abandons them on a thread of its own; takes no
  // more events; calls and jobs go on. Returns once every abandon ended or `deadline` passed;
  // then each event whose abandon had not claimed gets its `unrecorded`.
  void close_events(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Lets running jobs end, drops the queued calls and jobs and abandons the queued events;
  // later posts are refused.
  void stop();

  const LaneSpec& spec() const { return spec_; }
  // Calls and jobs queued or running now.
  std::size_t load() const;
  // Bytes of the events waiting for a thread now.
  std::size_t waiting_event_bytes() const;
  // Events and marks queued or running now.
  std::size_t pending_events() const;
  // True once stop() has begun.
  bool stopped() const;
  // True once close_events() or stop() has begun.
  bool events_closed() const;

 private:
  struct Item {
    std::uint64_t order = 0;
    std::function<void()> job;
    std::function<void()> refuse;  // a call's
    std::chrono::steady_clock::time_point deadline{};
  };
  struct Queued {
    LaneEvent event;
    bool mark = false;
  };
  struct Key {
    std::deque<Queued> queued;
    bool running = false;
  };

  bool admit(Item item, bool call);
  bool admit_event(LaneEvent event, bool mark);
  void work();
  void watch();

  LaneSpec spec_;
  std::size_t event_threads_ = 1;
  mutable std::mutex m_;
  std::condition_variable work_cv_, watch_cv_;
  std::deque<Item> calls_;  // calls, oldest first
  std::deque<Item> jobs_;   // jobs, oldest first
  std::unordered_map<std::string, Key> keys_;
  std::deque<std::string> turns_;  // keys with events queued and none running, next first
  std::unordered_map<std::string, std::size_t> share_bytes_;
  std::uint64_t next_order_ = 0;
  std::size_t load_ = 0;
  std::size_t event_bytes_ = 0;
  std::size_t events_ = 0;  // queued and running
  std::size_t events_running_ = 0;
  bool stopped_ = false;
  bool events_closed_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace shell
