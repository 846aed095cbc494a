/*
 * Runs the tasks of one run on a thread pool and keeps its counters, limiter and progress events
 * in step. The run's thread takes a permit for each task, and the permit travels with the task
 * until count_attempt hands it back together with the outcome. Retries use count_retry, which
 * corrects the earlier counts instead of adding a lead.
 */
#include "runs/engine.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "records/enrichment.h"

namespace runs {
namespace {

void emit_progress(Tally& tally, std::uint32_t completed) {
  records::EnrichmentProgress p;
  p.total = tally.total;
  p.completed = completed;
  p.successful = tally.successful.load();
  p.failed = tally.failed.load();
  p.skipped = tally.skipped;
  p.retried = tally.retried;
  // Shown from three 429 answers in a row.
  p.rate_limited = tally.limiter.consecutive_429() >= 3;
  tally.events.progress(tally.app, records::encode(p));
}

// Feeds one outcome to the limiter, giving the permit back with it.
void settle(RateLimiter& limiter, bool answered, std::uint16_t status_code, RateLimiter::Permit permit) {
  // Failures other than 429, including status 0 for no answer, only return the permit and are
  // reported as neither success nor rate limiting.
  if (answered)
    limiter.record_success(std::move(permit));
  else if (status_code == 429)
    limiter.record_rate_limited(std::move(permit));
  else
    limiter.release(std::move(permit));
}

}  // namespace

// Sets only the total. A run sends this event even when no lead is ready.
void emit_first_progress(shell::App& app, const RunEvents& events, std::uint32_t total) {
  records::EnrichmentProgress first;
  first.total = total;
  events.progress(app, records::encode(first));
}

web_function::ClientOptions client_options(const RunConfig& config) {
  return {std::chrono::seconds(config.request_timeout_secs),
          static_cast<std::size_t>(config.max_idle_connections_per_host)};
}

void count_attempt(Tally& tally, bool answered, std::uint16_t status_code, RateLimiter::Permit permit) {
  (answered ? tally.successful : tally.failed).fetch_add(1);
  // Settled before the event, so the 429 streak it reports includes this answer and a slow event
  // handler does not hold the permit.
  settle(tally.limiter, answered, status_code, std::move(permit));
  // fetch_add returns the old value, so adding one gives each task its own completed number; tasks
  // running side by side may still emit out of order.
  emit_progress(tally, tally.completed.fetch_add(1) + 1);
}

// The lead is already in completed, so an answered retry only moves it across: 7 successful and 3
// failed become 8 and 2, with completed still at 10.
void count_retry(Tally& tally, bool answered, std::uint16_t status_code, RateLimiter::Permit permit) {
  ++tally.retried;
  if (answered) {
    tally.successful.fetch_add(1);
    tally.failed.fetch_sub(1);
  }
  settle(tally.limiter, answered, status_code, std::move(permit));
  emit_progress(tally, tally.completed.load());
}

std::vector<std::size_t> run_tasks(std::size_t count, const RunConfig& config, RateLimiter& limiter,
                                   const RunEvents& events,
                                   const std::function<void(std::size_t, RateLimiter::Permit)>& task) {
  std::vector<std::future<void>> started;
  {
    // One thread more than there are permits, so a task that is still emitting never delays the next.
    boost::asio::thread_pool pool(std::max<std::uint32_t>(config.max_concurrent, 1) + 1);
    for (std::size_t i = 0; i < count; ++i) {
      // Checked before each start; tasks already posted run to their end.
      if (limiter.is_tripped()) {
        fmt::print(stderr, "{}\n", events.tasks_aborted);
        break;
      }
      // Waiting here, on the run's thread, keeps tasks without a permit out of the pool's queue.
      auto permit = limiter.acquire();
      // The packaged_task catches what the task throws and stores it in the future. Holding task
      // by reference works because the pool is joined before this function returns.
      auto one = std::make_shared<std::packaged_task<void()>>(
          [i, &task, permit = std::move(permit)]() mutable { task(i, std::move(permit)); });
      started.push_back(one->get_future());
      boost::asio::post(pool, [one] { (*one)(); });
    }
    pool.join();
  }
  std::vector<std::size_t> joined;
  // All tasks have ended, so get() does not block; it rethrows a stored exception. With three
  // started and the second one throwing, the result is {0, 2}, and the caller reads only slots
  // that were filled.
  for (std::size_t i = 0; i < started.size(); ++i) {
    try {
      started[i].get();
      joined.push_back(i);
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}{}\n", events.join_error, e.what());
    }
  }
  return joined;
}

// With a backoff of 500 ms, rounds 0, 1 and 2 wait 500, 1000 and 2000 ms. The shift is done in 64
// bits, so round must stay below 64.
void back_off(const RunConfig& config, std::uint32_t round) {
  std::this_thread::sleep_for(std::chrono::milliseconds((std::uint64_t{1} << round) * config.retry_backoff_ms));
}

bool retries_stopped(const Tally& tally) {
  if (!tally.limiter.is_tripped()) return false;
  fmt::print(stderr, "{}\n", tally.events.retries_aborted);
  return true;
}

}  // namespace runs
