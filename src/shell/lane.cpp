#include "shell/lane.h"

#include <algorithm>

namespace shell {
namespace {

void run_fenced(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (...) {
    // A job reports its own failures; nothing may end a lane thread.
  }
}

}  // namespace

Lane::Lane(LaneSpec spec) : spec_(std::move(spec)) {
  if (spec_.threads == 0) spec_.threads = 1;
  threads_.reserve(spec_.threads);
  for (std::size_t i = 0; i < spec_.threads; ++i) threads_.emplace_back([this] { work(); });
  watcher_ = std::thread([this] { watch(); });
}

Lane::~Lane() { stop(); }

bool Lane::admit(Item item, bool call) {
  {
    std::lock_guard lock(m_);
    if (stopped_) return false;
    if (item.counted) {
      if (load_ >= spec_.capacity) return false;
      ++load_;
    } else {
      if (events_closed_ || spec_.event_bytes == 0 || item.bytes > spec_.event_bytes - std::min(event_bytes_, spec_.event_bytes))
        return false;
      event_bytes_ += item.bytes;
    }
    item.order = next_order_++;
    if (call) {
      item.deadline = std::chrono::steady_clock::now() + spec_.max_wait;
      calls_.push_back(std::move(item));
    } else {
      queue_.push_back(std::move(item));
    }
  }
  work_cv_.notify_one();
  if (call) watch_cv_.notify_one();
  return true;
}

bool Lane::try_post(std::function<void()> job) { return admit(Item{.job = std::move(job)}, false); }

bool Lane::try_post_call(std::function<void()> job, std::function<void()> refuse) {
  return admit(Item{.job = std::move(job), .fallback = std::move(refuse)}, true);
}

bool Lane::try_post_event(std::size_t bytes, std::function<void()> job, std::function<void()> abandon) {
  return admit(Item{.job = std::move(job), .fallback = std::move(abandon), .bytes = bytes, .counted = false}, false);
}

void Lane::work() {
  std::unique_lock lock(m_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopped_ || !calls_.empty() || !queue_.empty(); });
    if (stopped_) return;
    // The older of the two queues' heads goes first.
    bool from_calls = queue_.empty() || (!calls_.empty() && calls_.front().order < queue_.front().order);
    auto& from = from_calls ? calls_ : queue_;
    Item item = std::move(from.front());
    from.pop_front();
    if (!item.counted) event_bytes_ -= item.bytes;
    lock.unlock();
    run_fenced(item.job);
    const bool counted = item.counted;
    item = Item{};
    lock.lock();
    if (counted) --load_;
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
    run_fenced(late.fallback);
    late = Item{};
    lock.lock();
  }
}

void Lane::close_events(std::chrono::steady_clock::time_point) {
  std::deque<Item> events;
  {
    std::lock_guard lock(m_);
    events_closed_ = true;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->counted) {
        ++it;
        continue;
      }
      event_bytes_ -= it->bytes;
      events.push_back(std::move(*it));
      it = queue_.erase(it);
    }
  }
  for (auto& item : events) run_fenced(item.fallback);
}

void Lane::stop() {
  close_events();
  std::deque<Item> calls, queue;
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    stopped_ = true;
    calls.swap(calls_);
    queue.swap(queue_);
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

bool Lane::events_closed() const {
  std::lock_guard lock(m_);
  return events_closed_;
}

bool Lane::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

}  // namespace shell
