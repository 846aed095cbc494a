// A parallel address-validation run: leads set aside with a reason, the run engine without
// retry rounds, one batch mark, one usage row, progress and completion events. Runs on the
// calling thread; its tasks on a pool of its own.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "db/app_db/mod.h"
#include "db/leads_db/mod.h"
#include "records/enrichment.h"
#include "runs/engine.h"
#include "shell/app.h"
#include "validation/api.h"

namespace validation {

using ValidationRecord = runs::Record<ValidationWorkItem, ValidationOutcome>;

kv::Result<records::ValidationBatchResult> run_validation_pipeline(
    const std::string& tenant_id, const std::string& user_id, const std::vector<std::string>& claimed_lead_ids,
    const db::app_db::AppDatabase& app_db, const db::leads_db::LeadsDatabase& leads_db,
    const runs::RunConfig& config, shell::App& app, const Endpoint& endpoint);

}  // namespace validation
