// Filings per period under an analytics filter (day, ISO week or month labels, optionally per
// case type), the monthly series, and the case types that occur. Leads without a filing date,
// and in the series those whose date does not read as a calendar day, count nowhere. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics::filings_over_time {

enum class Granularity { Day, Week, Month };

// "day" and "month" exactly; every other text, and none, is Week.
Granularity granularity_from(const std::optional<std::string>& text);

// Labels "2024-03-07", "2025-W01" (ISO week-year and week) or "2024-03", ascending, then by case
// type with the NULL type last; rows without a label are dropped.
pg::PgResult<std::vector<records::TimeSeriesPointV2>> get_filings_over_time_v2(
    pg::Pool& pool, const records::AnalyticsFilterRequest& filter, Granularity granularity, bool group_by_case_type);

// One point per "YYYY-MM" month, ascending.
pg::PgResult<std::vector<records::TimeSeriesPoint>> get_filings_over_time(pg::Pool& pool,
                                                                          const records::AnalyticsFilterRequest& filter);

// The distinct non-NULL case types of dated leads, ascending.
pg::PgResult<std::vector<std::string>> get_case_types(pg::Pool& pool, const records::AnalyticsFilterRequest& filter);

}  // namespace db::queries::analytics::filings_over_time
