// The request stage of a parallel enrichment run: one task per ready lead, started after the
// limiter lets it through and stopped once the breaker is open, then retry rounds with growing
// back-off for the failures that may pass later. Also the one request and its classification
// that the single and sequential commands share. Tasks run on a pool the run owns.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "enrichment/rate_limiter.h"
#include "enrichment/web_function.h"
#include "shell/app.h"

namespace enrichment {

struct EnrichmentWorkItem {
  std::string claimed_lead_id;
  std::string name;
  std::string state;
  std::string zip;
  std::string provider;
  std::int64_t lead_id = 0;
  std::int64_t defendant_id = 0;
};

struct EnrichmentOutcome {
  enum class Kind : std::uint8_t { Success, NoMatch, Failed, Skipped };
  Kind kind = Kind::Failed;
  std::string message;            // Failed: what went wrong; Skipped: the reason
  std::uint16_t status_code = 0;  // Failed: the HTTP status, 0 when no answer arrived
  bool retryable = false;         // Failed: may pass later; such a lead is neither marked nor charged

  static EnrichmentOutcome success() { return {Kind::Success, {}, 0, false}; }
  static EnrichmentOutcome no_match() { return {Kind::NoMatch, {}, 0, false}; }
  static EnrichmentOutcome failed(std::string message, std::uint16_t status, bool retryable) {
    return {Kind::Failed, std::move(message), status, retryable};
  }
  static EnrichmentOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason), 0, false}; }

  // The lead is done with: marked enriched and charged one unit.
  bool is_final() const { return kind == Kind::Success || kind == Kind::NoMatch || (kind == Kind::Failed && !retryable); }
};

struct EnrichmentRecord {
  EnrichmentWorkItem item;
  EnrichmentOutcome outcome;
};

// {"api_key","defendant_id","name","provider","state","zip"} in this order, compact.
std::string enrichment_request_body(std::string_view api_key, const EnrichmentWorkItem& item);

// "Server error: {body}" for a 5xx; for a 1xx or 3xx "Server error: unexpected {status}: {body}".
std::string server_error(const web_function::Answer& answer);

// One request, classified: send failures are retryable (the service was never reached), 429,
// read errors, 5xx, 1xx and 3xx too, of 4xx only 401, 403 and 408; an unreadable 2xx reply is
// final.
EnrichmentOutcome attempt_enrichment(const web_function::Client& client, const std::string& url,
                                     const std::string& api_key, const EnrichmentWorkItem& item);

// Claimed-lead ids of the final records, in order.
std::vector<std::string> collect_result_ids(const std::vector<EnrichmentRecord>& records);

// What the tasks of one run share.
struct RunContext {
  shell::App& app;
  const web_function::Client& client;
  const std::string& url;
  const std::string& api_key;
  RateLimiter& limiter;
  std::uint32_t total = 0;
  std::uint32_t skipped = 0;
  std::atomic<std::uint32_t> completed{0};
  std::atomic<std::uint32_t> successful{0};
  std::atomic<std::uint32_t> failed{0};
  std::uint32_t retried = 0;  // the run's own thread only
};

// The task of one lead: sends, feeds the answer to the limiter (which takes the permit back),
// counts it and emits "enrichment:progress".
EnrichmentRecord enrich_one(EnrichmentWorkItem item, RunContext& run, RateLimiter::Permit permit);

// The first pass over `ready` and the retry rounds; the records in join order, then those of
// the rounds. `retried` receives the number of retry attempts.
std::vector<EnrichmentRecord> run_enrichment(std::vector<EnrichmentWorkItem> ready, const ExecutorConfig& config,
                                             RateLimiter& limiter, shell::App& app, const std::string& url,
                                             const std::string& api_key, std::uint32_t total, std::uint32_t skipped,
                                             std::uint32_t& retried);

// Up to `max_retry_rounds` rounds, one request at a time on this thread, each after a sleep of
// 2^round × retry_backoff_ms; the breaker is checked before each round and each request, and
// once open no further request is sent.
std::vector<EnrichmentRecord> retry_failed(std::vector<EnrichmentWorkItem> queue, const ExecutorConfig& config,
                                           RunContext& run);

}  // namespace enrichment
