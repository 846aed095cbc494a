// The explorer's filter option lists: the fixed lists of the whole catalogue (one statement)
// and the statutes, agencies and townships among the leads that match a filter (three
// statements, one after another). Safe from any thread.
#pragma once

#include "db/leads_db/mod.h"
#include "records/lead_filter.h"
#include "records/leads.h"

namespace db::leads_db {

// Counties, case types, case statuses, charge grades and courts, each sorted by bytes;
// statutes, agencies and townships stay empty.
pg::PgResult<records::FilterOptions> get_filter_options(const LeadsDatabase& db);
// Up to 500 statutes and 200 agencies and townships among the complete leads matching `filter`.
pg::PgResult<records::ContextualFilterOptions> get_contextual_filter_options(const LeadsDatabase& db,
                                                                             const records::LeadFilter& filter);

}  // namespace db::leads_db
