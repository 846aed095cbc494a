// Leads per case type under an analytics filter, for the distribution chart. Thread-safe.
#pragma once

#include <vector>

#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics::filings_by_type {

// One point per case type (NULL labelled "Unknown"), most leads first.
pg::PgResult<std::vector<records::ChartDataPoint>> get_filings_by_type(pg::Pool& pool, const records::AnalyticsFilterRequest& filter);

}  // namespace db::queries::analytics::filings_by_type
