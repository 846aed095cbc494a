// The grouped count shared by the distribution charts. Column names come only from the chart
// modules' fixed texts. Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics {

// One point per value of `column` of `leads l` under the filter, labelled COALESCE(column,
// 'Unknown'), most leads first (ties in the database's order).
pg::PgResult<std::vector<records::ChartDataPoint>> grouped_count(pg::Pool& pool,
                                                                 const records::AnalyticsFilterRequest& filter,
                                                                 std::string_view column);

}  // namespace db::queries::analytics
