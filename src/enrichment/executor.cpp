#include "enrichment/executor.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "codec/json.h"
#include "net/reply_body.h"
#include "progress_events.h"
#include "records/enrichment.h"

namespace enrichment {
namespace {

std::uint16_t status_of(long status) { return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)); }

void emit_progress(RunContext& run, std::uint32_t completed) {
  records::EnrichmentProgress p;
  p.total = run.total;
  p.completed = completed;
  p.successful = run.successful.load();
  p.failed = run.failed.load();
  p.skipped = run.skipped;
  p.retried = run.retried;
  p.rate_limited = run.limiter.consecutive_429() >= 3;
  progress::emit_enrichment_progress(run.app, records::encode(p));
}

// Feeds one outcome to the limiter, giving the permit back with it.
void settle(RateLimiter& limiter, const EnrichmentOutcome& outcome, RateLimiter::Permit permit) {
  if (outcome.kind == EnrichmentOutcome::Kind::Success || outcome.kind == EnrichmentOutcome::Kind::NoMatch)
    limiter.record_success(std::move(permit));
  else if (outcome.status_code == 429)
    limiter.record_rate_limited(std::move(permit));
  else
    limiter.release(std::move(permit));
}

bool answered(const EnrichmentOutcome& o) {
  return o.kind == EnrichmentOutcome::Kind::Success || o.kind == EnrichmentOutcome::Kind::NoMatch;
}

}  // namespace

std::string server_error(const web_function::Answer& answer) {
  if (answer.status >= 500) return "Server error: " + answer.excerpt();
  return fmt::format("Server error: unexpected {}: {}", web_function::status_text(answer.status), answer.excerpt());
}

std::string enrichment_request_body(std::string_view api_key, const EnrichmentWorkItem& item) {
  codec::Json body = codec::Json::object();
  body["api_key"] = api_key;
  body["defendant_id"] = item.defendant_id;
  body["name"] = item.name;
  body["provider"] = item.provider;
  body["state"] = item.state;
  body["zip"] = item.zip;
  return codec::dump(body);
}

EnrichmentOutcome attempt_enrichment(const web_function::Client& client, const std::string& url,
                                     const std::string& api_key, const EnrichmentWorkItem& item) {
  auto answer = client.post_json(url, enrichment_request_body(api_key, item));
  if (!answer) return EnrichmentOutcome::failed("Request failed: " + answer.error().message, 0, true);
  const long status = answer->status;
  if (status == 429) return EnrichmentOutcome::failed("Rate limited", 429, true);
  if (answer->read_error)
    return EnrichmentOutcome::failed("Response read error: " + *answer->read_error, status_of(status), true);
  // A redirect or an informational answer is no reply either: it may pass later, like a 5xx.
  if (status >= 500 || status < 200 || (status >= 300 && status < 400))
    return EnrichmentOutcome::failed(server_error(*answer), status_of(status), true);
  if (status >= 400)
    return EnrichmentOutcome::failed("Client error: " + answer->excerpt(), status_of(status),
                                     status == 401 || status == 403 || status == 408);
  auto reply = records::EnrichmentApiResponse::from_str(answer->body);
  if (!reply)
    return EnrichmentOutcome::failed("Parse error: " + net::error_excerpt(reply.error()), status_of(status), false);
  const auto mapped = records::EnrichmentResponse::from_api(std::move(*reply));
  return mapped.status == "success" ? EnrichmentOutcome::success() : EnrichmentOutcome::no_match();
}

std::vector<std::string> collect_result_ids(const std::vector<EnrichmentRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records)
    if (r.outcome.is_final()) ids.push_back(r.item.claimed_lead_id);
  return ids;
}

EnrichmentRecord enrich_one(EnrichmentWorkItem item, RunContext& run, RateLimiter::Permit permit) {
  EnrichmentOutcome outcome = attempt_enrichment(run.client, run.url, run.api_key, item);
  (answered(outcome) ? run.successful : run.failed).fetch_add(1);
  settle(run.limiter, outcome, std::move(permit));
  const std::uint32_t completed = run.completed.fetch_add(1) + 1;
  emit_progress(run, completed);
  return {std::move(item), std::move(outcome)};
}

std::vector<EnrichmentRecord> run_enrichment(std::vector<EnrichmentWorkItem> ready, const ExecutorConfig& config,
                                             RateLimiter& limiter, shell::App& app, const std::string& url,
                                             const std::string& api_key, std::uint32_t total, std::uint32_t skipped,
                                             std::uint32_t& retried) {
  retried = 0;
  if (ready.empty()) return {};
  web_function::Client client({std::chrono::seconds(config.request_timeout_secs),
                               static_cast<std::size_t>(config.max_idle_connections_per_host)});
  RunContext run{app, client, url, api_key, limiter, total, skipped};
  run.completed = skipped;

  std::vector<std::future<EnrichmentRecord>> tasks;
  {
    // One thread more than there are permits, so a task that is still emitting never delays the next.
    boost::asio::thread_pool pool(std::max<std::uint32_t>(config.max_concurrent, 1) + 1);
    for (auto& item : ready) {
      if (limiter.is_tripped()) {
        fmt::print(stderr, "Circuit breaker tripped \u2014 aborting remaining tasks\n");
        break;
      }
      auto permit = limiter.acquire();
      auto task = std::make_shared<std::packaged_task<EnrichmentRecord()>>(
          [item = std::move(item), &run, permit = std::move(permit)]() mutable {
            return enrich_one(std::move(item), run, std::move(permit));
          });
      tasks.push_back(task->get_future());
      boost::asio::post(pool, [task] { (*task)(); });
    }
    pool.join();
  }

  std::vector<EnrichmentRecord> records;
  std::vector<EnrichmentWorkItem> retry_queue;
  for (auto& task : tasks) {
    try {
      auto record = task.get();
      if (record.outcome.kind == EnrichmentOutcome::Kind::Failed && record.outcome.retryable)
        retry_queue.push_back(record.item);
      records.push_back(std::move(record));
    } catch (const std::exception& e) {
      fmt::print(stderr, "Task join error: {}\n", e.what());
    }
  }
  if (limiter.is_tripped()) progress::emit_enrichment_rate_limited(app, limiter.consecutive_429());
  if (!retry_queue.empty() && !limiter.is_tripped()) {
    auto more = retry_failed(std::move(retry_queue), config, run);
    for (auto& r : more) records.push_back(std::move(r));
    // Announced once: here when the breaker opened during the rounds.
    if (limiter.is_tripped()) progress::emit_enrichment_rate_limited(app, limiter.consecutive_429());
  }
  retried = run.retried;
  return records;
}

std::vector<EnrichmentRecord> retry_failed(std::vector<EnrichmentWorkItem> queue, const ExecutorConfig& config,
                                           RunContext& run) {
  std::vector<EnrichmentRecord> records;
  for (std::uint32_t round = 0; round < config.max_retry_rounds && !queue.empty() && !run.limiter.is_tripped();
       ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds((std::uint64_t{1} << round) * config.retry_backoff_ms));
    std::vector<EnrichmentWorkItem> next;
    for (auto& item : std::exchange(queue, {})) {
      // The breaker also stops a round part-way; the leads not sent keep their earlier records.
      if (run.limiter.is_tripped()) {
        fmt::print(stderr, "Circuit breaker tripped \u2014 aborting remaining retries\n");
        next.clear();
        break;
      }
      auto permit = run.limiter.acquire();
      EnrichmentOutcome outcome = attempt_enrichment(run.client, run.url, run.api_key, item);
      ++run.retried;
      if (answered(outcome)) {
        run.successful.fetch_add(1);
        run.failed.fetch_sub(1);
      } else if (outcome.retryable && round + 1 < config.max_retry_rounds) {
        next.push_back(item);
      }
      settle(run.limiter, outcome, std::move(permit));
      emit_progress(run, run.completed.load());
      records.push_back({std::move(item), std::move(outcome)});
    }
    queue = std::move(next);
  }
  return records;
}

}  // namespace enrichment
