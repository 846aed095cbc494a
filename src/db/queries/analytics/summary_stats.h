// The six headline figures over every completed lead of the catalogue (no filter): filings of
// the last 7 days, of the month and of the year so far (today excluded), and the daily averages
// of Criminal, Traffic and Civil filings over the 30 days before today. Thread-safe.
#pragma once

#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics::summary_stats {

// Days are those of the leads database's CURRENT_DATE; a lead whose filing date does not read
// as a calendar day counts in no figure; a column that cannot be read gives 0.
pg::PgResult<records::SummaryStats> get_summary_stats(pg::Pool& pool);

}  // namespace db::queries::analytics::summary_stats
