/*
 * Sorts listed claims by whether their lead can be read. One query fetches the claims,
 * `unread_reason` filters them, a second query fetches the lead rows of the rest, and each lead id
 * kept then ends in `set_aside` or `take`. Callbacks run on the calling thread, before the
 * function returns.
 */
#include "runs/preparation.h"

#include <cstdint>
#include <unordered_map>

#include "db/app_db/batch_ops.h"
#include "db/leads_db/leads.h"

namespace runs {

kv::Result<void> sort_claims(const db::app_db::AppDatabase& app_db, const db::leads_db::LeadsDatabase& leads_db,
                             const std::string& tenant_id, const std::vector<std::string>& claimed_lead_ids,
                             const ClaimSorting& sorting) {
  auto claims = db::app_db::batch_ops::get_claimed_leads_by_ids(*app_db.pool, tenant_id, claimed_lead_ids);
  if (!claims) return kv::fail("Failed to batch-fetch claimed leads: " + claims.error().text());

  std::vector<std::int64_t> lead_ids;
  std::unordered_map<std::int64_t, const records::ClaimedLead*> by_lead;
  for (const auto& claim : *claims) {
    if (auto reason = sorting.unread_reason(claim)) {
      sorting.set_aside(claim, std::move(*reason));
      continue;
    }
    lead_ids.push_back(claim.lead_id);
    // Points into `claims`, which stays unchanged until the end. A second claim on the same lead
    // overwrites the first here.
    by_lead[claim.lead_id] = &claim;
  }
  std::unordered_map<std::int64_t, records::Lead> leads;
  if (!lead_ids.empty()) {
    auto rows = db::leads_db::get_leads_by_ids(*leads_db.pool, lead_ids);
    // By now `set_aside` may already have run for some claims, so a failure does not mean that no
    // callback was called.
    if (!rows) return kv::fail("Failed to batch-fetch leads: " + rows.error().text());
    for (auto& lead : *rows) leads.emplace(lead.id, std::move(lead));
  }
  // Walks a hash map, so this pass has no fixed order.
  for (const auto& [lead_id, claim] : by_lead) {
    auto it = leads.find(lead_id);
    if (it == leads.end())
      sorting.set_aside(*claim, "Lead not found");
    else
      sorting.take(*claim, it->second);
  }
  return {};
}

}  // namespace runs
