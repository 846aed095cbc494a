// The run engine of parallel enrichment and validation: the first progress event, one limiter,
// one task per ready lead on a pool the run owns (each started once the limiter lets it
// through, none once the breaker is open), retry rounds on the run's own thread when the kind of
// run has them, and the rate-limited event. A run runs on the calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "net/web_function.h"
#include "runs/rate_limiter.h"
#include "shell/app.h"

namespace runs {

// The events and stderr texts of one kind of run.
struct RunEvents {
  void (*progress)(shell::App&, const codec::Json&);
  void (*rate_limited)(shell::App&, std::uint32_t in_a_row);
  std::string_view tasks_aborted;    // the line when the breaker stops the tasks
  std::string_view retries_aborted;  // the line when the breaker stops a retry round
  std::string_view join_error;       // the prefix of a task that ended in an exception
};

template <class Item, class Outcome>
struct Record {
  Item item;
  Outcome outcome;
};

// One kind of run. Its Outcome has `answered()`, `retryable` and `status_code`; `attempt` sends
// the request of one lead and classifies the answer, from any thread.
template <class Item, class Outcome>
struct RunKind {
  Outcome (*attempt)(const web_function::Client&, const std::string& url, const std::string& api_key, const Item&);
  RunEvents events;
  std::uint32_t retry_rounds = 0;
};

// The leads to send and those set aside before the run.
template <class Item, class Outcome>
struct Prepared {
  std::vector<Item> ready;
  std::vector<Record<Item, Outcome>> set_aside;
};

template <class Item, class Outcome>
struct Finished {
  // The set-aside records, then the tasks' in the order the leads were given, then the rounds'.
  std::vector<Record<Item, Outcome>> records;
  std::uint32_t skipped = 0;
  std::uint32_t retried = 0;  // retry attempts
};

// The counters of one run, shared by its tasks.
struct Tally {
  shell::App& app;
  RateLimiter& limiter;
  const RunEvents& events;
  std::uint32_t total = 0;
  std::uint32_t skipped = 0;
  std::atomic<std::uint32_t> completed{0};
  std::atomic<std::uint32_t> successful{0};
  std::atomic<std::uint32_t> failed{0};
  std::uint32_t retried = 0;  // the run's own thread only
};

// The first answer of a lead: counted, fed to the limiter with its permit, then progress.
void count_attempt(Tally& tally, bool answered, std::uint16_t status_code, RateLimiter::Permit permit);
// A retry of a lead counted as failed: counted again when answered, fed to the limiter, then
// progress.
void count_retry(Tally& tally, bool answered, std::uint16_t status_code, RateLimiter::Permit permit);

// Starts task(i) for i in [0, count) on a pool of max_concurrent + 1 threads, each once the
// limiter lets it through, none once the breaker is open; waits for all. The indices of the
// tasks that returned, in order; a task that threw is a line on stderr.
std::vector<std::size_t> run_tasks(std::size_t count, const RunConfig& config, RateLimiter& limiter,
                                   const RunEvents& events,
                                   const std::function<void(std::size_t, RateLimiter::Permit)>& task);

// The sleep before retry round `round` (from 0): 2^round × retry_backoff_ms.
void back_off(const RunConfig& config, std::uint32_t round);

// The breaker is open: a line on stderr, and no further retry is sent.
bool retries_stopped(const Tally& tally);

web_function::ClientOptions client_options(const RunConfig& config);

void emit_first_progress(shell::App& app, const RunEvents& events, std::uint32_t total);

// Up to `rounds` rounds, one request at a time on this thread, each after its back-off; the
// breaker is checked before each round and each request, and once open no request is sent.
template <class Item, class Outcome>
std::vector<Record<Item, Outcome>> retry_rounds(std::vector<Item> queue, const RunKind<Item, Outcome>& kind,
                                                const RunConfig& config, const web_function::Client& client,
                                                const web_function::Endpoint& endpoint, Tally& tally) {
  std::vector<Record<Item, Outcome>> records;
  for (std::uint32_t round = 0; round < kind.retry_rounds && !queue.empty() && !tally.limiter.is_tripped(); ++round) {
    back_off(config, round);
    std::vector<Item> next;
    for (auto& item : std::exchange(queue, {})) {
      // The breaker also stops a round part-way; the leads not sent keep their earlier records.
      if (retries_stopped(tally)) {
        next.clear();
        break;
      }
      auto permit = tally.limiter.acquire();
      Outcome outcome = kind.attempt(client, endpoint.url, endpoint.api_key, item);
      if (!outcome.answered() && outcome.retryable && round + 1 < kind.retry_rounds) next.push_back(item);
      count_retry(tally, outcome.answered(), outcome.status_code, std::move(permit));
      records.push_back({std::move(item), std::move(outcome)});
    }
    queue = std::move(next);
  }
  return records;
}

// One run over prepared leads; the rate-limited event once, when the breaker opened.
template <class Item, class Outcome>
Finished<Item, Outcome> run(Prepared<Item, Outcome> prepared, const RunKind<Item, Outcome>& kind,
                            const RunConfig& config, shell::App& app, const web_function::Endpoint& endpoint) {
  Finished<Item, Outcome> out;
  out.skipped = static_cast<std::uint32_t>(prepared.set_aside.size());
  const auto total = static_cast<std::uint32_t>(prepared.ready.size()) + out.skipped;
  emit_first_progress(app, kind.events, total);
  RateLimiter limiter(config.requests_per_second, config.max_concurrent);
  out.records = std::move(prepared.set_aside);
  auto& ready = prepared.ready;
  if (ready.empty()) return out;

  web_function::Client client(client_options(config));
  Tally tally{app, limiter, kind.events, total, out.skipped};
  tally.completed = out.skipped;
  std::vector<std::optional<Record<Item, Outcome>>> slots(ready.size());
  const auto joined = run_tasks(ready.size(), config, limiter, kind.events, [&](std::size_t i, RateLimiter::Permit p) {
    Outcome outcome = kind.attempt(client, endpoint.url, endpoint.api_key, ready[i]);
    count_attempt(tally, outcome.answered(), outcome.status_code, std::move(p));
    slots[i].emplace(Record<Item, Outcome>{std::move(ready[i]), std::move(outcome)});
  });

  std::vector<Item> retry_queue;
  for (auto i : joined) {
    auto& record = *slots[i];
    if (kind.retry_rounds > 0 && !record.outcome.answered() && record.outcome.retryable)
      retry_queue.push_back(record.item);
    out.records.push_back(std::move(record));
  }
  if (limiter.is_tripped()) kind.events.rate_limited(app, limiter.consecutive_429());
  if (!retry_queue.empty() && !limiter.is_tripped()) {
    for (auto& r : retry_rounds(std::move(retry_queue), kind, config, client, endpoint, tally))
      out.records.push_back(std::move(r));
    // Announced once: here when the breaker opened during the rounds.
    if (limiter.is_tripped()) kind.events.rate_limited(app, limiter.consecutive_429());
  }
  out.retried = tally.retried;
  return out;
}

}  // namespace runs
