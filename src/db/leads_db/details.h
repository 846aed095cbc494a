// A lead's charges, calendar events and docket entries, and judges' full names. Each function
// runs one statement on a borrowed pool connection; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/leads_db/mod.h"
#include "records/leads.h"

namespace db::leads_db {

// By sequence number, unnumbered last (ties by charge id).
pg::PgResult<std::vector<records::LeadCharge>> fetch_lead_charges(const LeadsDatabase& db, std::int64_t lead_id);
// The charges of all these leads in one statement (the ids bound as one array): every listed id
// maps to what `fetch_lead_charges` gives for it, in the same order; no ids, no statement.
pg::PgResult<std::unordered_map<std::int64_t, std::vector<records::LeadCharge>>> fetch_charges_of_leads(
    const LeadsDatabase& db, const std::vector<std::int64_t>& lead_ids);
// Latest event date first; undated events (empty date) before all.
pg::PgResult<std::vector<records::CalendarEvent>> fetch_lead_events(const LeadsDatabase& db, std::int64_t lead_id);
// Latest filing date first; undated entries before all.
pg::PgResult<std::vector<records::DocketEntry>> fetch_docket_entries(const LeadsDatabase& db, std::int64_t lead_id);

// Judge id -> "prefix given middle surname suffix" with single spaces; a judge without surname
// maps to "". Ids that name no judge get no entry; the ids are bound as one array, so any number
// may be given; no ids, no statement.
pg::PgResult<std::unordered_map<std::int64_t, std::string>> get_judge_full_names(const LeadsDatabase& db,
                                                                                  const std::vector<std::int64_t>& ids);

// `text` split at runs of Unicode white space and joined with single spaces.
std::string collapse_white_space(std::string_view text);

}  // namespace db::leads_db
