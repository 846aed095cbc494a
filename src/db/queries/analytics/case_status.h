// Leads per case status under an analytics filter, for the distribution chart. Thread-safe.
#pragma once

#include <vector>

#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics::case_status {

// One point per case status (NULL labelled "Unknown"), most leads first.
pg::PgResult<std::vector<records::ChartDataPoint>> get_case_status(pg::Pool& pool, const records::AnalyticsFilterRequest& filter);

}  // namespace db::queries::analytics::case_status
