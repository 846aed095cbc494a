/*
 * Counts leads per court office by handing grouped_count the fixed column text, which it both
 * selects and groups by.
 */
#include "db/queries/analytics/filings_by_court.h"

#include "db/queries/analytics/grouped_count.h"

namespace db::queries::analytics::filings_by_court {

pg::PgResult<std::vector<records::ChartDataPoint>> get_filings_by_court(pg::Pool& pool, const records::AnalyticsFilterRequest& filter) {
  return grouped_count(pool, filter, "l.court_office");
}

}  // namespace db::queries::analytics::filings_by_court
