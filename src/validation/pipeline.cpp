/*
 * Sorts the claimed leads into ready items and ones set aside, runs the ready ones through the
 * engine, then writes the marks and usage and reports the totals. The records returned by the
 * engine feed all later steps: which leads to mark, how many units to charge and what each result
 * says. Only a failure while sorting ends the run with an error; later database failures are
 * logged and the result is still returned.
 */
#include "validation/pipeline.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/time.h"
#include "db/app_db/batch_ops.h"
#include "db/app_db/usage.h"
#include "runs/preparation.h"
#include "runs/progress_events.h"

namespace validation {
namespace {

using Kind = ValidationOutcome::Kind;

// Present (even empty) wins over the docket value.
std::string first_present(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a ? *a : b.value_or("");
}

// `success` means that the service gave an answer, so an undeliverable address is a success with
// `deliverable` false. An address that needs a unit is reported as plain "deliverable"; the
// distinction is lost here.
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

kv::Result<records::ValidationBatchResult> run_validation_pipeline(
    const std::string& tenant_id, const std::string& user_id, const std::vector<std::string>& claimed_lead_ids,
    const db::app_db::AppDatabase& app_db, const db::leads_db::LeadsDatabase& leads_db,
    const runs::RunConfig& config, shell::App& app, const Endpoint& endpoint) {
  // Taken first, so the elapsed time also covers the sorting and the database writes.
  const auto started = std::chrono::steady_clock::now();
  runs::Prepared<ValidationWorkItem, ValidationOutcome> prepared;
  // Only the claim's id is filled in, as no address is used for a skipped item. A Skipped outcome
  // is neither final nor counted as reaching the service, so the lead is not marked or charged.
  auto skip = [&](const records::ClaimedLead& claim, std::string reason) {
    prepared.set_aside.push_back({{claim.id, std::nullopt, "", "", "", ""}, {Kind::Skipped, std::move(reason), 0, false}});
  };
  runs::ClaimSorting sorting{
      .unread_reason = [](const records::ClaimedLead& claim) -> std::optional<std::string> {
        if (!claim.enriched) return "Not enriched \u2014 must enrich before validating";
        return std::nullopt;
      },
      .set_aside = skip,
      .take =
          [&](const records::ClaimedLead& claim, const records::Lead& lead) {
            // A missing and an empty street are treated alike. City, state and zip are not checked
            // and may go out empty.
            if (!lead.defendant_street || lead.defendant_street->empty())
              return skip(claim, "No street address available");
            prepared.ready.push_back({claim.id, lead.defendant_id, *lead.defendant_street,
                                      first_present(lead.defendant_city, lead.defendant_docket_city),
                                      first_present(lead.defendant_state, lead.defendant_docket_state),
                                      first_present(lead.defendant_zip, lead.defendant_docket_zip)});
          },
  };
  // A failure returns here, before any request is sent, so there is no mark, usage row or
  // completion event.
  TRY(runs::sort_claims(app_db, leads_db, tenant_id, claimed_lead_ids, sorting));
  const runs::RunKind<ValidationWorkItem, ValidationOutcome> kind{
      attempt_validation,
      {progress::emit_validation_progress, progress::emit_validation_rate_limited,
       "Validation circuit breaker tripped \u2014 aborting remaining tasks", "", "Validation task join error: "},
      0};
  // `prepared` is moved away here, and `skip` and `sorting` refer to it, so neither may be used
  // afterwards.
  auto run = runs::run(std::move(prepared), kind, config, app, endpoint);
  const auto& records = run.records;
  const auto skipped = run.skipped;

  std::vector<std::string> to_mark;
  std::uint32_t attempts = 0;
  for (const auto& r : records) {
    // Marking and charging are separate questions. With one Deliverable, one Failed as final with
    // status 400, one Failed as retryable with status 503 and one Skipped, two leads are marked
    // and three attempts counted. A Failed outcome with status 0 is not counted, though it is
    // marked if it is not retryable.
    if (r.outcome.is_final()) to_mark.push_back(r.item.claimed_lead_id);
    if (r.outcome.reached_service()) ++attempts;
  }
  if (!to_mark.empty()) {
    auto marked = db::app_db::batch_ops::mark_validated_batch(*app_db.pool, tenant_id, to_mark, core::now_rfc3339());
    // Logged only, because the requests have already been made and their results still belong to
    // the caller.
    if (!marked)
      fmt::print(stderr, "[validation] parallel run of tenant {}: {} leads not marked validated: {}\n", tenant_id,
                 to_mark.size(), marked.error().text());
  }
  // One row carries the whole run's count; a run in which nothing reached the service writes none.
  if (attempts > 0) {
    auto usage = db::app_db::usage::record_usage(*app_db.pool, tenant_id, user_id, "address_validation",
                                                 static_cast<std::int32_t>(attempts));
    if (!usage)
      fmt::print(stderr, "[validation] parallel run of tenant {}: {} usage units not recorded: {}\n", tenant_id,
                 attempts, usage.error().text());
  }

  records::ValidationBatchResult result;
  // Counts the ids asked for, not the records that came back.
  result.total = static_cast<std::int32_t>(claimed_lead_ids.size());
  for (const auto& r : records) {
    auto item = item_result(r);
    if (item.success) {
      ++result.successful;
      ++(item.deliverable ? result.deliverable : result.undeliverable);
    } else {
      // Skipped items are counted here too, as their `success` is false. One deliverable, one
      // undeliverable and one skipped item give successful 2, deliverable 1, undeliverable 1 and
      // failed 1.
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
  // The number of attempts counted above, even when the usage row could not be written.
  done.quota_consumed = attempts;
  // Sent after both database writes have been tried, so a listener that reacts to it does not run
  // ahead of them.
  progress::emit_validation_complete(app, records::encode(done));
  return result;
}

}  // namespace validation
