/*
 * Counts leads per case type by handing grouped_count the fixed column text; the request's filter
 * passes through unchanged.
 */
#include "db/queries/analytics/filings_by_type.h"

#include "db/queries/analytics/grouped_count.h"

namespace db::queries::analytics::filings_by_type {

pg::PgResult<std::vector<records::ChartDataPoint>> get_filings_by_type(pg::Pool& pool, const records::AnalyticsFilterRequest& filter) {
  return grouped_count(pool, filter, "l.case_type");
}

}  // namespace db::queries::analytics::filings_by_type
