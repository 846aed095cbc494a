// The grouped count shared by the distribution charts, and the bound parameters of a filter.
// Column names come only from the chart modules' fixed texts. Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "db/leads_db/filter_sql.h"
#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics {

// The filter's texts, in placeholder order.
pg::Params filter_params(const leads_db::FilterSql& filter);

// One point per value of `column` of `leads l` under the filter, labelled COALESCE(column,
// 'Unknown'), most leads first (ties in the database's order).
pg::PgResult<std::vector<records::ChartDataPoint>> grouped_count(pg::Pool& pool,
                                                                 const records::AnalyticsFilterRequest& filter,
                                                                 std::string_view column);

}  // namespace db::queries::analytics
