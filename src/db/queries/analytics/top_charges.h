// The most frequent charges under an analytics filter: charge records of the filtered leads per
// statute description (full code without one). Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics::top_charges {

// At most `limit` groups, most charge records first; groups labelled "" or "Unknown" are
// left out after the limit. A negative limit is the database's error.
pg::PgResult<std::vector<records::ChartDataPoint>> get_top_charges(pg::Pool& pool,
                                                                   const records::AnalyticsFilterRequest& filter,
                                                                   std::int32_t limit);

}  // namespace db::queries::analytics::top_charges
