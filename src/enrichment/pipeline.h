// A parallel enrichment run from start to end: prepare, the run engine with its retry rounds,
// persist, summary and "enrichment:complete". Runs on the calling thread; its per-lead tasks on
// a pool of its own.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "db/app_db/mod.h"
#include "db/leads_db/mod.h"
#include "net/web_function.h"
#include "records/enrichment.h"
#include "runs/rate_limiter.h"
#include "shell/app.h"

namespace enrichment {

using ExecutorConfig = runs::RunConfig;
using web_function::Endpoint;

// ENRICHMENT_API_URL and ENRICHMENT_API_KEY, each required and non-empty, the URL https (http
// only to a loopback host).
kv::Result<Endpoint> enrichment_endpoint();

// The summary counts leads by their last outcome; `total` is the number of ids given.
kv::Result<records::EnrichmentComplete> run_enrichment_pipeline(
    const std::string& tenant_id, const std::string& user_id, const std::vector<std::string>& claimed_lead_ids,
    const std::string& provider, const db::app_db::AppDatabase& app_db, const db::leads_db::LeadsDatabase& leads_db,
    const ExecutorConfig& config, shell::App& app, const Endpoint& endpoint);

}  // namespace enrichment
