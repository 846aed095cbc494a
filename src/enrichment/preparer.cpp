#include "enrichment/preparer.h"

#include <unordered_map>

#include "core/unicode.h"
#include "db/app_db/batch_ops.h"
#include "db/leads_db/leads.h"

namespace enrichment {

std::string defendant_name(const records::Lead& lead) {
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
  auto claims = db::app_db::batch_ops::get_claimed_leads_by_ids(*app_db.pool, tenant_id, claimed_lead_ids);
  if (!claims) return kv::fail("Failed to batch-fetch claimed leads: " + claims.error().text());

  PreparedEnrichment out;
  auto skip = [&](std::string id, std::int64_t lead_id, std::string name, std::string reason) {
    EnrichmentWorkItem item{std::move(id), std::move(name), "", "", provider, lead_id, 0};
    out.skipped.push_back({std::move(item), EnrichmentOutcome::skipped(std::move(reason))});
  };
  std::vector<std::int64_t> lead_ids;
  std::unordered_map<std::int64_t, const records::ClaimedLead*> by_lead;
  for (const auto& claim : *claims) {
    if (claim.enriched) {
      skip(claim.id, claim.lead_id, "", "Already enriched");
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
  for (const auto& [lead_id, claim] : by_lead) {
    auto it = leads.find(lead_id);
    if (it == leads.end()) {
      skip(claim->id, lead_id, "", "Lead not found");
      continue;
    }
    const records::Lead& lead = it->second;
    std::string name = defendant_name(lead);
    if (name.empty()) {
      skip(claim->id, lead_id, "", "No defendant name");
      continue;
    }
    if (!lead.defendant_id) {
      skip(claim->id, lead_id, std::move(name), "No defendant_id");
      continue;
    }
    out.ready.push_back({claim->id, std::move(name), request_state(lead), request_zip(lead), provider, lead_id,
                         *lead.defendant_id});
  }
  return out;
}

}  // namespace enrichment
