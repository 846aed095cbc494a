// Rows of the `claimed_leads` table: claiming, the claimed-lead filter behind the list, the
// id list and the count, single and batch reads, and the enrichment/validation/export marks.
// Each function runs one statement (the insert one per lead) on the pool or transaction it is
// given; every statement is scoped to one tenant. Safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/app_db/mod.h"
#include "records/claimed.h"

namespace db::app_db::leads {

// Conditions on a tenant's claimed leads; an absent field adds none. Texts are used as given
// (claim days compare with the first ten characters of claimed_at; search is an ILIKE pattern
// between two "%", wildcards not escaped).
struct ClaimedLeadFilter {
  std::optional<bool> enriched;
  std::optional<std::string> claimed_from;
  std::optional<std::string> claimed_to;
  std::optional<std::string> search;
  std::optional<bool> exported;
  std::optional<bool> validated;
  // Catalogue lead ids the claim must point at, bound as one array; present but empty
  // matches nothing (answered without a statement).
  std::optional<std::vector<std::int64_t>> lead_ids;
};

// One claim per (lead id, docket number) in order, each with a new id and its own claim time;
// a lead the tenant already holds is skipped. Returns the claims created, in pair order.
DbResult<std::vector<records::ClaimedLead>> insert_claimed_leads(
    pg::Transaction& tx, std::string_view tenant_id, std::string_view user_id,
    const std::vector<std::pair<std::int64_t, std::string>>& leads);
DbResult<std::vector<records::ClaimedLead>> insert_claimed_leads(
    pg::Pool& pool, std::string_view tenant_id, std::string_view user_id,
    const std::vector<std::pair<std::int64_t, std::string>>& leads);

// The tenant's claim with this id, or nothing.
DbResult<std::optional<records::ClaimedLead>> get_claimed_lead(pg::Pool& pool, std::string_view claimed_lead_id,
                                                               std::string_view tenant_id);
// Catalogue lead ids of all the tenant's claims, in no particular order.
DbResult<std::vector<std::int64_t>> get_claimed_lead_ids(pg::Pool& pool, std::string_view tenant_id);

// One page of matching claims, newest claim first, ties by id (limit 100 and offset 0 when
// absent; a negative value is the server's error).
DbResult<std::vector<records::ClaimedLead>> get_claimed_leads(pg::Pool& pool, std::string_view tenant_id,
                                                              const ClaimedLeadFilter& filter,
                                                              std::optional<std::int32_t> limit,
                                                              std::optional<std::int32_t> offset);
// Claim ids of every match, in the page order; and their number.
DbResult<std::vector<std::string>> get_claimed_lead_ids_filtered(pg::Pool& pool, std::string_view tenant_id,
                                                                 const ClaimedLeadFilter& filter);
DbResult<std::int64_t> get_claimed_leads_count(pg::Pool& pool, std::string_view tenant_id,
                                               const ClaimedLeadFilter& filter);

// The tenant's claims among these claim ids, in no particular order; [] at once for no ids.
DbResult<std::vector<records::ClaimedLead>> get_claimed_leads_by_ids(pg::Pool& pool, std::string_view tenant_id,
                                                                     const std::vector<std::string>& claimed_lead_ids);

// Set the flag true with the current time; ids of no claim of the tenant change nothing.
DbResult<void> mark_enriched(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id);
DbResult<void> mark_validated(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id);
// One time for all listed claims, the ids bound as one array; nothing is run for no ids.
DbResult<void> mark_exported(pg::Pool& pool, std::string_view tenant_id,
                             const std::vector<std::string>& claimed_lead_ids);

// One claim of a statement whose select list is the 23 claimed_leads columns in table order.
pg::PgResult<records::ClaimedLead> claimed_lead_from_row(const pg::Rows& rows, int row);

}  // namespace db::app_db::leads
