/*
 * Counts leads per case status by handing grouped_count the fixed column text; the shared
 * statement does the rest.
 */
#include "db/queries/analytics/case_status.h"

#include "db/queries/analytics/grouped_count.h"

namespace db::queries::analytics::case_status {

pg::PgResult<std::vector<records::ChartDataPoint>> get_case_status(pg::Pool& pool, const records::AnalyticsFilterRequest& filter) {
  return grouped_count(pool, filter, "l.case_status");
}

}  // namespace db::queries::analytics::case_status
