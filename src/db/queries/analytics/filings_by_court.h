// Leads per court office under an analytics filter, for the distribution chart. Thread-safe.
#pragma once

#include <vector>

#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics::filings_by_court {

// One point per court office (NULL labelled "Unknown"), most leads first.
pg::PgResult<std::vector<records::ChartDataPoint>> get_filings_by_court(pg::Pool& pool, const records::AnalyticsFilterRequest& filter);

}  // namespace db::queries::analytics::filings_by_court
