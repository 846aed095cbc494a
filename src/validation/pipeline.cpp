#include "validation/pipeline.h"

#include <chrono>
#include <future>
#include <memory>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/time.h"
#include "db/app_db/batch_ops.h"
#include "db/app_db/usage.h"
#include "db/leads_db/leads.h"
#include "progress_events.h"

namespace validation {
namespace {

using Kind = ValidationOutcome::Kind;

// Present (even empty) wins over the docket value.
std::string first_present(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a ? *a : b.value_or("");
}

records::ValidationItemResult item_result(const ValidationRecord& r) {
  records::ValidationItemResult out{r.item.claimed_lead_id, false, false, "", std::nullopt};
  switch (r.outcome.kind) {
    case Kind::Deliverable:
    case Kind::DeliverableNeedsUnit:
      out.success = out.deliverable = true;
      out.status = "deliverable";
      break;
    case Kind::Undeliverable:
      out.success = true;
      out.status = "undeliverable";
      break;
    case Kind::Failed:
      out.status = "error";
      out.message = r.outcome.message;
      break;
    case Kind::Skipped:
      out.status = "skipped";
      out.message = r.outcome.message;
      break;
  }
  return out;
}

}  // namespace

ValidationRecord validate_one(ValidationWorkItem item, RunContext& run, enrichment::RateLimiter::Permit permit) {
  ValidationOutcome outcome = attempt_validation(run.client, run.url, run.api_key, item);
  if (outcome.answered()) {
    run.successful.fetch_add(1);
    run.limiter.record_success(std::move(permit));
  } else if (outcome.status_code == 429) {
    run.failed.fetch_add(1);
    run.limiter.record_rate_limited(std::move(permit));
  } else {
    run.failed.fetch_add(1);
    run.limiter.release(std::move(permit));
  }
  records::EnrichmentProgress p;
  p.total = run.total;
  p.completed = run.completed.fetch_add(1) + 1;
  p.successful = run.successful.load();
  p.failed = run.failed.load();
  p.skipped = run.skipped;
  p.rate_limited = run.limiter.consecutive_429() >= 3;
  progress::emit_validation_progress(run.app, records::encode(p));
  return {std::move(item), std::move(outcome)};
}

kv::Result<records::ValidationBatchResult> run_validation_pipeline(
    const std::string& tenant_id, const std::string& user_id, const std::vector<std::string>& claimed_lead_ids,
    const db::app_db::AppDatabase& app_db, const db::leads_db::LeadsDatabase& leads_db,
    const enrichment::ExecutorConfig& config, shell::App& app, const Endpoint& endpoint) {
  const auto started = std::chrono::steady_clock::now();
  auto claims = db::app_db::batch_ops::get_claimed_leads_by_ids(*app_db.pool, tenant_id, claimed_lead_ids);
  if (!claims) return kv::fail("Failed to batch-fetch claimed leads: " + claims.error().text());

  std::vector<ValidationRecord> set_aside;
  auto skip = [&](const std::string& id, std::string reason) {
    set_aside.push_back({{id, std::nullopt, "", "", "", ""}, {Kind::Skipped, std::move(reason), 0, false}});
  };
  std::vector<std::int64_t> lead_ids;
  std::unordered_map<std::int64_t, const records::ClaimedLead*> by_lead;
  for (const auto& claim : *claims) {
    if (!claim.enriched) {
      skip(claim.id, "Not enriched \u2014 must enrich before validating");
      continue;
    }
    lead_ids.push_back(claim.lead_id);
    by_lead[claim.lead_id] = &claim;
  }
  std::unordered_map<std::int64_t, records::Lead> leads;
  if (!lead_ids.empty()) {
    auto rows = db::leads_db::get_leads_by_ids(*leads_db.pool, lead_ids);
    if (!rows) return kv::fail("Failed to batch-fetch leads: " + rows.error().text());
    for (auto& lead : *rows) leads.emplace(lead.id, std::move(lead));
  }
  std::vector<ValidationWorkItem> work;
  for (const auto& [lead_id, claim] : by_lead) {
    auto it = leads.find(lead_id);
    if (it == leads.end()) {
      skip(claim->id, "Lead not found");
      continue;
    }
    const records::Lead& lead = it->second;
    if (!lead.defendant_street || lead.defendant_street->empty()) {
      skip(claim->id, "No street address available");
      continue;
    }
    work.push_back({claim->id, lead.defendant_id, *lead.defendant_street,
                    first_present(lead.defendant_city, lead.defendant_docket_city),
                    first_present(lead.defendant_state, lead.defendant_docket_state),
                    first_present(lead.defendant_zip, lead.defendant_docket_zip)});
  }
  const auto skipped = static_cast<std::uint32_t>(set_aside.size());
  const auto total = static_cast<std::uint32_t>(work.size()) + skipped;
  records::EnrichmentProgress first;
  first.total = total;
  progress::emit_validation_progress(app, records::encode(first));

  enrichment::RateLimiter limiter(config.requests_per_second, config.max_concurrent);
  std::vector<ValidationRecord> records = std::move(set_aside);
  if (!work.empty()) {
    web_function::Client client({std::chrono::seconds(config.request_timeout_secs),
                                 static_cast<std::size_t>(config.max_idle_connections_per_host)});
    RunContext run{app, client, endpoint.url, endpoint.api_key, limiter, total, skipped};
    run.completed = skipped;
    std::vector<std::future<ValidationRecord>> tasks;
    {
      boost::asio::thread_pool pool(std::max<std::uint32_t>(config.max_concurrent, 1) + 1);
      for (auto& item : work) {
        if (limiter.is_tripped()) {
          fmt::print(stderr, "Validation circuit breaker tripped \u2014 aborting remaining tasks\n");
          break;
        }
        auto permit = limiter.acquire();
        auto task = std::make_shared<std::packaged_task<ValidationRecord()>>(
            [item = std::move(item), &run, permit = std::move(permit)]() mutable {
              return validate_one(std::move(item), run, std::move(permit));
            });
        tasks.push_back(task->get_future());
        boost::asio::post(pool, [task] { (*task)(); });
      }
      pool.join();
    }
    for (auto& task : tasks) {
      try {
        records.push_back(task.get());
      } catch (const std::exception& e) {
        fmt::print(stderr, "Validation task join error: {}\n", e.what());
      }
    }
    if (limiter.is_tripped()) progress::emit_validation_rate_limited(app, limiter.consecutive_429());
  }

  std::vector<std::string> to_mark;
  std::uint32_t attempts = 0;
  for (const auto& r : records) {
    if (r.outcome.is_final()) to_mark.push_back(r.item.claimed_lead_id);
    if (r.outcome.reached_service()) ++attempts;
  }
  if (!to_mark.empty()) {
    auto marked = db::app_db::batch_ops::mark_validated_batch(*app_db.pool, tenant_id, to_mark, core::now_rfc3339());
    if (!marked)
      fmt::print(stderr, "[validation] parallel run of tenant {}: {} leads not marked validated: {}\n", tenant_id,
                 to_mark.size(), marked.error().text());
  }
  if (attempts > 0) {
    auto usage = db::app_db::usage::record_usage(*app_db.pool, tenant_id, user_id, "address_validation",
                                                 static_cast<std::int32_t>(attempts));
    if (!usage)
      fmt::print(stderr, "[validation] parallel run of tenant {}: {} usage units not recorded: {}\n", tenant_id,
                 attempts, usage.error().text());
  }

  records::ValidationBatchResult result;
  result.total = static_cast<std::int32_t>(claimed_lead_ids.size());
  for (const auto& r : records) {
    auto item = item_result(r);
    if (item.success) {
      ++result.successful;
      ++(item.deliverable ? result.deliverable : result.undeliverable);
    } else {
      ++result.failed;
    }
    result.results.push_back(std::move(item));
  }
  records::EnrichmentComplete done;
  done.total = static_cast<std::uint32_t>(claimed_lead_ids.size());
  done.successful = static_cast<std::uint32_t>(result.successful);
  done.failed = static_cast<std::uint32_t>(result.failed);
  done.skipped = skipped;
  done.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  done.quota_consumed = attempts;
  progress::emit_validation_complete(app, records::encode(done));
  return result;
}

}  // namespace validation
