/*
 * Runs posted work on a fixed set of worker threads, beside one watcher thread that expires calls
 * no worker reached in time. Posts go through admit, which counts the item in load_ and queues it
 * under m_. Workers and the watcher take calls from the same queue under that lock, so whichever
 * removes a call decides whether it runs or is refused. Callbacks run with m_ released and may
 * therefore post to the lane themselves.
 */
#include "shell/lane.h"

#include <utility>

namespace shell {
namespace {

// Runs `f` and drops what it throws: a job reports its own failures; nothing may end a lane thread.
void run_dropping_throws(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (...) {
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
    if (stopped_ || load_ >= spec_.capacity) return false;
    ++load_;
    item.order = next_order_++;
    if (call) {
      // Read under the lock and with one max_wait for the whole lane, so deadlines in calls_ never
      // run backwards and watch() need look only at the front.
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

bool Lane::try_post(std::function<void()> job) { return admit(Item{.job = std::move(job)}, false); }

bool Lane::try_post_call(std::function<void()> job, std::function<void()> refuse) {
  return admit(Item{.job = std::move(job), .refuse = std::move(refuse)}, true);
}

void Lane::work() {
  std::unique_lock lock(m_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopped_ || !calls_.empty() || !jobs_.empty(); });
    if (stopped_) return;
    // The older of the two heads first.
    bool from_calls = jobs_.empty() || (!calls_.empty() && calls_.front().order < jobs_.front().order);
    auto& from = from_calls ? calls_ : jobs_;
    Item item = std::move(from.front());
    from.pop_front();
    lock.unlock();
    run_dropping_throws(item.job);
    // Destroys what the job captured while the lock is free and before load_ drops, so the slot
    // opens only once that is gone.
    item = Item{};
    lock.lock();
    --load_;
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
    // After either wait the loop starts over, since a worker may have taken this call meanwhile or
    // stop() may have begun.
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

void Lane::stop() {
  std::deque<Item> calls, jobs;
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    stopped_ = true;
    // Moved into locals so that the dropped callbacks are destroyed at return, without m_ held.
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

bool Lane::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

}  // namespace shell
