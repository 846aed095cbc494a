/*
 * Drives a parallel enrichment run on the calling thread. Leads are sorted into ready and set
 * aside, the ready ones go through the run engine with attempt_enrichment as the task, and the
 * records are persisted before they are summed up. An error in preparing or persisting returns at
 * once, before the completion event is emitted.
 */
#include "enrichment/pipeline.h"

#include <chrono>
#include <unordered_map>

#include "core/settings.h"
#include "enrichment/executor.h"
#include "enrichment/persister.h"
#include "enrichment/preparer.h"
#include "runs/engine.h"
#include "runs/progress_events.h"

namespace enrichment {

kv::Result<records::EnrichmentComplete> run_enrichment_pipeline(
    const std::string& tenant_id, const std::string& user_id, const std::vector<std::string>& claimed_lead_ids,
    const std::string& provider, const db::app_db::AppDatabase& app_db, const db::leads_db::LeadsDatabase& leads_db,
    const ExecutorConfig& config, shell::App& app, const Endpoint& endpoint) {
  const auto started = std::chrono::steady_clock::now();
  auto prepared = TRY(prepare_enrichment(app_db, tenant_id, claimed_lead_ids, leads_db, provider));
  const runs::RunKind<EnrichmentWorkItem, EnrichmentOutcome> kind{
      attempt_enrichment,
      {progress::emit_enrichment_progress, progress::emit_enrichment_rate_limited,
       "Circuit breaker tripped \u2014 aborting remaining tasks",
       "Circuit breaker tripped \u2014 aborting remaining retries", "Task join error: "},
      config.max_retry_rounds};
  auto run = runs::run(std::move(prepared), kind, config, app, endpoint);

  const auto quota = TRY(persist_results(run.records, app_db, tenant_id, user_id));

  // Each lead counts once, by its last outcome.
  std::unordered_map<std::string_view, const EnrichmentOutcome*> last;
  // The views here and the keys and pointers in `last` refer into run.records, which must stay
  // unchanged until the counting is done.
  std::vector<std::string_view> order;
  for (const auto& r : run.records) {
    // A lead that failed in one record and succeeded in a later one keeps its single place in
    // `order`, and its pointer moves to the success, so it adds 1 to successful and 0 to failed.
    auto [it, fresh] = last.try_emplace(r.item.claimed_lead_id, &r.outcome);
    if (fresh) order.push_back(r.item.claimed_lead_id);
    else it->second = &r.outcome;
  }
  records::EnrichmentComplete summary;
  // Counts the ids as given, so it can exceed the sum of the three counters when a claim was
  // dropped in preparation.
  summary.total = static_cast<std::uint32_t>(claimed_lead_ids.size());
  for (auto id : order) {
    switch (last[id]->kind) {
      case EnrichmentOutcome::Kind::Success:
      case EnrichmentOutcome::Kind::NoMatch: ++summary.successful; break;
      case EnrichmentOutcome::Kind::Failed: ++summary.failed; break;
      case EnrichmentOutcome::Kind::Skipped: ++summary.skipped; break;
    }
  }
  summary.retried = run.retried;
  summary.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Final failures are charged too, so this can be higher than successful.
  summary.quota_consumed = quota;
  progress::emit_enrichment_complete(app, records::encode(summary));
  return summary;
}

kv::Result<Endpoint> enrichment_endpoint() {
  Endpoint e;
  e.url = TRY(core::enrichment_api_url());
  e.api_key = TRY(core::enrichment_api_key());
  TRY(web_function::check_endpoint(e.url, "ENRICHMENT_API_URL"));
  return e;
}

}  // namespace enrichment
