// Batch statements of the parallel enrichment and validation runs on `claimed_leads`: one
// read and one mark per run, with the id list bound as one text array whatever its length.
// Every statement is scoped to one tenant. Safe from any worker thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"
#include "records/claimed.h"

namespace db::app_db::batch_ops {

// The tenant's claims among these ids, in the server's order; an id listed twice gives one
// row, ids of no claim of the tenant none; [] at once for no ids.
DbResult<std::vector<records::ClaimedLead>> get_claimed_leads_by_ids(pg::Pool& pool, std::string_view tenant_id,
                                                                     const std::vector<std::string>& claimed_lead_ids);

// Sets the flag true with the time text `at` on the listed claims of the tenant; nothing is
// run for no ids.
DbResult<void> mark_enriched_batch(pg::Pool& pool, std::string_view tenant_id,
                                   const std::vector<std::string>& claimed_lead_ids, std::string_view at);
DbResult<void> mark_validated_batch(pg::Pool& pool, std::string_view tenant_id,
                                    const std::vector<std::string>& claimed_lead_ids, std::string_view at);

// A PostgreSQL text-array literal of the texts, each quoted and escaped.
std::string text_array_literal(const std::vector<std::string>& texts);

}  // namespace db::app_db::batch_ops
