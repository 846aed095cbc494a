#include "shell/lane.h"

#include <algorithm>

namespace shell {
namespace {

// Runs `f` and drops what it throws: a job reports its own failures; nothing may end a lane thread.
template <class F, class... Args>
void run_dropping_throws(const F& f, Args&&... args) {
  if (!f) return;
  try {
    f(std::forward<Args>(args)...);
  } catch (...) {
  }
}

// The events a close took, abandoned on a thread that may outlive the lane and the close.
struct Closing {
  explicit Closing(std::size_t n) : settled(n) {}
  std::vector<LaneEvent> events;
  std::vector<std::atomic<bool>> settled;  // the event's outcome was claimed or given up
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  bool settle(std::size_t i) { return !settled[i].exchange(true); }
};

}  // namespace

Lane::Lane(LaneSpec spec) : spec_(std::move(spec)) {
  if (spec_.threads == 0) spec_.threads = 1;
  if (spec_.share_bytes == 0 || spec_.share_bytes > spec_.event_bytes) spec_.share_bytes = spec_.event_bytes;
  event_threads_ = spec_.threads > 1 ? spec_.threads - 1 : 1;
  threads_.reserve(spec_.threads);
  for (std::size_t i = 0; i < spec_.threads; ++i) threads_.emplace_back([this] { work(); });
  watcher_ = std::thread([this] { watch(); });
}

Lane::~Lane() { stop(); }

bool Lane::admit(Item item, bool call) {
  {
    std::lock_guard lock(m_);
    if (stopped_ || load_ >= spec_.capacity) return false;
    ++load_;
    item.order = next_order_++;
    if (call) {
      item.deadline = std::chrono::steady_clock::now() + spec_.max_wait;
      calls_.push_back(std::move(item));
    } else {
      jobs_.push_back(std::move(item));
    }
  }
  work_cv_.notify_one();
  if (call) watch_cv_.notify_one();
  return true;
}

bool Lane::admit_event(LaneEvent event, bool mark) {
  {
    std::lock_guard lock(m_);
    if (stopped_ || events_closed_ || spec_.event_bytes == 0) return false;
    auto found = keys_.find(event.key);
    if (mark) {
      event.bytes = 0;
      if (found != keys_.end() && !found->second.queued.empty() && found->second.queued.back().mark) return true;
    } else {
      std::size_t& share = share_bytes_[event.share];
      const bool fits = event.bytes <= spec_.event_bytes - event_bytes_ && event.bytes <= spec_.share_bytes - share;
      if (!fits) {
        if (share == 0) share_bytes_.erase(event.share);
        return false;
      }
      share += event.bytes;
      event_bytes_ += event.bytes;
    }
    Key& key = found != keys_.end() ? found->second : keys_[event.key];
    const bool idle = key.queued.empty() && !key.running;
    if (idle) turns_.push_back(event.key);
    key.queued.push_back(Queued{std::move(event), mark});
    ++events_;
  }
  work_cv_.notify_one();
  return true;
}

bool Lane::try_post(std::function<void()> job) { return admit(Item{.job = std::move(job)}, false); }

bool Lane::try_post_call(std::function<void()> job, std::function<void()> refuse) {
  return admit(Item{.job = std::move(job), .refuse = std::move(refuse)}, true);
}

bool Lane::try_post_event(LaneEvent event) { return admit_event(std::move(event), false); }

bool Lane::post_mark(LaneEvent mark) { return admit_event(std::move(mark), true); }

void Lane::work() {
  std::unique_lock lock(m_);
  for (;;) {
    work_cv_.wait(lock, [this] {
      return stopped_ || !calls_.empty() || !jobs_.empty() || (events_running_ < event_threads_ && !turns_.empty());
    });
    if (stopped_) return;
    if (!calls_.empty() || !jobs_.empty()) {
      // Calls and jobs go before events; the older of the two heads first.
      bool from_calls = jobs_.empty() || (!calls_.empty() && calls_.front().order < jobs_.front().order);
      auto& from = from_calls ? calls_ : jobs_;
      Item item = std::move(from.front());
      from.pop_front();
      lock.unlock();
      run_dropping_throws(item.job);
      item = Item{};
      lock.lock();
      --load_;
      continue;
    }
    // The next key in turn runs its oldest event, then waits for its next turn.
    std::string name = std::move(turns_.front());
    turns_.pop_front();
    Key& key = keys_.at(name);
    Queued next = std::move(key.queued.front());
    key.queued.pop_front();
    key.running = true;
    if (!next.mark) {
      event_bytes_ -= next.event.bytes;
      auto share = share_bytes_.find(next.event.share);
      if (share != share_bytes_.end() && (share->second -= next.event.bytes) == 0) share_bytes_.erase(share);
    }
    ++events_running_;
    lock.unlock();
    run_dropping_throws(next.event.run);
    next = Queued{};
    lock.lock();
    --events_running_;
    --events_;
    auto it = keys_.find(name);
    it->second.running = false;
    if (!it->second.queued.empty())
      turns_.push_back(std::move(name));
    else
      keys_.erase(it);
    work_cv_.notify_all();
  }
}

void Lane::watch() {
  std::unique_lock lock(m_);
  for (;;) {
    if (stopped_) return;
    if (calls_.empty()) {
      watch_cv_.wait(lock);
      continue;
    }
    auto deadline = calls_.front().deadline;
    if (std::chrono::steady_clock::now() < deadline) {
      watch_cv_.wait_until(lock, deadline);
      continue;
    }
    Item late = std::move(calls_.front());
    calls_.pop_front();
    --load_;
    lock.unlock();
    run_dropping_throws(late.refuse);
    late = Item{};
    lock.lock();
  }
}

void Lane::close_events(std::chrono::steady_clock::time_point deadline) {
  std::vector<LaneEvent> taken;
  {
    std::lock_guard lock(m_);
    events_closed_ = true;
    for (auto it = keys_.begin(); it != keys_.end();) {
      for (auto& q : it->second.queued) taken.push_back(std::move(q.event));
      events_ -= it->second.queued.size();
      it->second.queued.clear();
      it = it->second.running ? std::next(it) : keys_.erase(it);
    }
    turns_.clear();
    share_bytes_.clear();
    event_bytes_ = 0;
  }
  if (taken.empty()) return;

  auto closing = std::make_shared<Closing>(taken.size());
  closing->events = std::move(taken);
  // The abandons may wait on a peer that does not answer: they run on a thread of their own,
  // holding only the closing's state, and are left behind at the deadline.
  auto abandon_all = [closing] {
    for (std::size_t i = 0; i < closing->events.size(); ++i) {
      const auto& event = closing->events[i];
      run_dropping_throws(event.closed.abandon, std::function<bool()>([c = closing.get(), i] { return c->settle(i); }));
      if (closing->settle(i)) run_dropping_throws(event.closed.unrecorded);
    }
    std::lock_guard lock(closing->m);
    closing->done = true;
    closing->cv.notify_all();
  };
  bool started = true;
  try {
    std::thread(abandon_all).detach();
  } catch (...) {
    started = false;
  }
  if (started) {
    std::unique_lock lock(closing->m);
    if (deadline == std::chrono::steady_clock::time_point::max())
      closing->cv.wait(lock, [&] { return closing->done; });
    else
      closing->cv.wait_until(lock, deadline, [&] { return closing->done; });
    if (closing->done) return;
  }
  for (std::size_t i = 0; i < closing->events.size(); ++i)
    if (closing->settle(i)) run_dropping_throws(closing->events[i].closed.unrecorded);
}

void Lane::stop() {
  close_events();
  std::deque<Item> calls, jobs;
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    stopped_ = true;
    calls.swap(calls_);
    jobs.swap(jobs_);
  }
  work_cv_.notify_all();
  watch_cv_.notify_all();
  // A stop from one of the lane's own threads cannot wait for that thread.
  auto end = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  };
  for (auto& t : threads_) end(t);
  end(watcher_);
}

std::size_t Lane::load() const {
  std::lock_guard lock(m_);
  return load_;
}

std::size_t Lane::waiting_event_bytes() const {
  std::lock_guard lock(m_);
  return event_bytes_;
}

std::size_t Lane::pending_events() const {
  std::lock_guard lock(m_);
  return events_;
}

bool Lane::events_closed() const {
  std::lock_guard lock(m_);
  return events_closed_;
}

bool Lane::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

}  // namespace shell
