/*
 * Counts leads per county by handing grouped_count the fixed column text; a NULL county comes back
 * labelled "Unknown".
 */
#include "db/queries/analytics/filings_by_county.h"

#include "db/queries/analytics/grouped_count.h"

namespace db::queries::analytics::filings_by_county {

pg::PgResult<std::vector<records::ChartDataPoint>> get_filings_by_county(pg::Pool& pool, const records::AnalyticsFilterRequest& filter) {
  return grouped_count(pool, filter, "l.county");
}

}  // namespace db::queries::analytics::filings_by_county
