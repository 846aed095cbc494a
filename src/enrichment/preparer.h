// The set-aside rules of a parallel enrichment run and the request fields read from a lead row.
// Safe from any worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/app_db/mod.h"
#include "db/leads_db/mod.h"
#include "enrichment/executor.h"
#include "records/leads.h"

namespace enrichment {

using PreparedEnrichment = runs::Prepared<EnrichmentWorkItem, EnrichmentOutcome>;

// Already enriched, no lead row, no defendant name and no defendant id set a lead aside; a
// claim whose lead another listed claim also points at is dropped.
kv::Result<PreparedEnrichment> prepare_enrichment(const db::app_db::AppDatabase& app_db, const std::string& tenant_id,
                                                  const std::vector<std::string>& claimed_lead_ids,
                                                  const db::leads_db::LeadsDatabase& leads_db,
                                                  const std::string& provider);

// Defendant first and last name joined by a blank, trimmed; the docket state and ZIP when
// present (even empty), else the person's, else "".
std::string defendant_name(const records::Lead& lead);
std::string request_state(const records::Lead& lead);
std::string request_zip(const records::Lead& lead);

}  // namespace enrichment
