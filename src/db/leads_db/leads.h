// Leads of the catalogue as `records::Lead`: the one lead SELECT, its row reader, the lookups
// by id, the filtered id list and the explorer's page with its cached total. Each call borrows
// pool connections only while its statements run; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/leads_db/mod.h"
#include "records/lead_filter.h"
#include "records/leads.h"

namespace db::leads_db {

// The 63-column lead SELECT over `leads l` with `nh` (latest dated calendar event), `d`/`p`
// (defendant/plaintiff persons), `da`/`pa` (attorneys) and `j` (judge); callers append
// " WHERE ...", ORDER BY and LIMIT.
extern const std::string_view kLeadSelect;

// One row of a statement whose select list starts with kLeadSelect's 63 columns.
pg::PgResult<records::Lead> lead_from_row(const pg::Rows& rows, int row);

// The lead with this id, or nothing.
pg::PgResult<std::optional<records::Lead>> get_lead(pg::Pool& pool, std::int64_t lead_id);
// One lead per distinct id that exists, in the server's order; one statement however many ids
// there are (bound as one array); [] at once for no ids.
pg::PgResult<std::vector<records::Lead>> get_leads_by_ids(pg::Pool& pool, const std::vector<std::int64_t>& ids);
// Ids of the leads matching the filter, newest filing date first (undated first), at most 10000.
pg::PgResult<std::vector<std::int64_t>> get_filtered_lead_ids(const LeadsDatabase& db, const records::LeadFilter& filter);
// The ids among `lead_ids` of complete leads filed within the inclusive bounds (either may be
// absent): the claimed-lead filing filter. No cap and no set order; one statement however many
// ids there are (bound as one array); [] at once for no ids.
pg::PgResult<std::vector<std::int64_t>> get_filed_lead_ids(const LeadsDatabase& db,
                                                           const std::vector<std::int64_t>& lead_ids,
                                                           const std::optional<std::string>& filing_from,
                                                           const std::optional<std::string>& filing_to);

struct PageRequest {
  std::int32_t limit = 50;
  std::int32_t offset = 0;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_order;
};

// One page of matching leads (ordered by the sort key, then by id) and the number of all
// matches: from the count cache when counted in the last 30 seconds, else counted alongside the
// page on a second connection. Contact fields are left as stored.
pg::PgResult<records::LeadsPage> get_leads_page(const LeadsDatabase& db, const records::LeadFilter& filter,
                                                const PageRequest& request);

}  // namespace db::leads_db
