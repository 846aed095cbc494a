// A parallel address-validation run: one batch read of the claims and of their lead rows,
// leads set aside with a reason, one paced task per other lead (no retry rounds), one batch
// mark, one usage row, progress and completion events. Runs on the calling thread; its tasks
// on a pool of its own.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/app_db/mod.h"
#include "db/leads_db/mod.h"
#include "enrichment/rate_limiter.h"
#include "records/enrichment.h"
#include "shell/app.h"
#include "validation/api.h"

namespace validation {

struct ValidationRecord {
  ValidationWorkItem item;
  ValidationOutcome outcome;
};

// What the tasks of one run share.
struct RunContext {
  shell::App& app;
  const web_function::Client& client;
  const std::string& url;
  const std::string& api_key;
  enrichment::RateLimiter& limiter;
  std::uint32_t total = 0;
  std::uint32_t skipped = 0;
  std::atomic<std::uint32_t> completed{0};
  std::atomic<std::uint32_t> successful{0};
  std::atomic<std::uint32_t> failed{0};
};

// The task of one lead: sends, feeds the answer to the limiter (which takes the permit back),
// counts it and emits "validation:progress".
ValidationRecord validate_one(ValidationWorkItem item, RunContext& run, enrichment::RateLimiter::Permit permit);

kv::Result<records::ValidationBatchResult> run_validation_pipeline(
    const std::string& tenant_id, const std::string& user_id, const std::vector<std::string>& claimed_lead_ids,
    const db::app_db::AppDatabase& app_db, const db::leads_db::LeadsDatabase& leads_db,
    const enrichment::ExecutorConfig& config, shell::App& app, const Endpoint& endpoint);

}  // namespace validation
