/*
 * Decides which claimed leads go into an enrichment run and fills the request fields of those that
 * do. The claim sorting calls back into small lambdas, which put each claim either in the ready
 * list or, with a reason, among the set-aside records.
 */
#include "enrichment/preparer.h"

#include "core/unicode.h"
#include "runs/preparation.h"

namespace enrichment {

std::string defendant_name(const records::Lead& lead) {
  // With one part absent the joining blank lands at an end and is trimmed, and with both absent
  // the result is empty, which prepare_enrichment tests for.
  const std::string joined = lead.defendant_first_name.value_or("") + " " + lead.defendant_last_name.value_or("");
  return std::string(core::trim_unicode_space(joined));
}

std::string request_state(const records::Lead& lead) {
  return lead.defendant_docket_state.value_or(lead.defendant_state.value_or(""));
}

std::string request_zip(const records::Lead& lead) {
  return lead.defendant_docket_zip.value_or(lead.defendant_zip.value_or(""));
}

kv::Result<PreparedEnrichment> prepare_enrichment(const db::app_db::AppDatabase& app_db, const std::string& tenant_id,
                                                  const std::vector<std::string>& claimed_lead_ids,
                                                  const db::leads_db::LeadsDatabase& leads_db,
                                                  const std::string& provider) {
  PreparedEnrichment out;
  // Set-aside items carry no state or ZIP and a defendant id of 0, as no request is made from
  // them.
  auto skip = [&](const records::ClaimedLead& claim, std::string name, std::string reason) {
    EnrichmentWorkItem item{claim.id, std::move(name), "", "", provider, claim.lead_id, 0};
    out.set_aside.push_back({std::move(item), EnrichmentOutcome::skipped(std::move(reason))});
  };
  runs::ClaimSorting sorting{
      .unread_reason = [](const records::ClaimedLead& claim) -> std::optional<std::string> {
        // Needs the claim alone, not its lead row.
        if (claim.enriched) return "Already enriched";
        return std::nullopt;
      },
      .set_aside = [&](const records::ClaimedLead& claim, std::string reason) { skip(claim, "", std::move(reason)); },
      .take =
          [&](const records::ClaimedLead& claim, const records::Lead& lead) {
            std::string name = defendant_name(lead);
            // The name is tested first, so a lead without name and id is reported as "No defendant
            // name".
            if (name.empty()) return skip(claim, "", "No defendant name");
            if (!lead.defendant_id) return skip(claim, std::move(name), "No defendant_id");
            // The id may be dereferenced only because the check above has returned for leads
            // without one.
            out.ready.push_back({claim.id, std::move(name), request_state(lead), request_zip(lead), provider,
                                 claim.lead_id, *lead.defendant_id});
          },
  };
  TRY(runs::sort_claims(app_db, leads_db, tenant_id, claimed_lead_ids, sorting));
  return out;
}

}  // namespace enrichment
