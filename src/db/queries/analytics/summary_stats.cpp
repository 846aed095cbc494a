#include "db/queries/analytics/summary_stats.h"

namespace db::queries::analytics::summary_stats {
namespace {

constexpr const char* kStatement =
    "SELECT\n"
    "COALESCE(SUM(CASE WHEN CAST(filing_date AS DATE) >= CURRENT_DATE - INTERVAL '7 days' AND CAST(filing_date AS DATE) < CURRENT_DATE THEN 1 ELSE 0 END), 0) as cases_filed_this_week,\n"
    "COALESCE(SUM(CASE WHEN CAST(filing_date AS DATE) >= DATE_TRUNC('month', CURRENT_DATE) AND CAST(filing_date AS DATE) < CURRENT_DATE THEN 1 ELSE 0 END), 0) as cases_filed_this_month,\n"
    "COALESCE(SUM(CASE WHEN CAST(filing_date AS DATE) >= DATE_TRUNC('year', CURRENT_DATE) AND CAST(filing_date AS DATE) < CURRENT_DATE THEN 1 ELSE 0 END), 0) as cases_filed_this_year,\n"
    "CAST(COALESCE(SUM(CASE WHEN case_type = 'Criminal' AND CAST(filing_date AS DATE) >= CURRENT_DATE - INTERVAL '30 days' AND CAST(filing_date AS DATE) < CURRENT_DATE THEN 1 ELSE 0 END), 0) AS DOUBLE PRECISION) / 30.0 as avg_daily_criminal,\n"
    "CAST(COALESCE(SUM(CASE WHEN case_type = 'Traffic' AND CAST(filing_date AS DATE) >= CURRENT_DATE - INTERVAL '30 days' AND CAST(filing_date AS DATE) < CURRENT_DATE THEN 1 ELSE 0 END), 0) AS DOUBLE PRECISION) / 30.0 as avg_daily_traffic,\n"
    "CAST(COALESCE(SUM(CASE WHEN case_type = 'Civil' AND CAST(filing_date AS DATE) >= CURRENT_DATE - INTERVAL '30 days' AND CAST(filing_date AS DATE) < CURRENT_DATE THEN 1 ELSE 0 END), 0) AS DOUBLE PRECISION) / 30.0 as avg_daily_civil\n"
    "FROM leads\n"
    "WHERE phase1_status = 'complete'";

}  // namespace

pg::PgResult<records::SummaryStats> get_summary_stats(pg::Pool& pool) {
  auto rows = TRY(pool.exec(kStatement));
  records::SummaryStats s;
  if (rows.size() == 0) return s;
  auto count = [&](int col) { return rows.int64(0, col).value_or(0); };
  auto average = [&](int col) { return rows.float64(0, col).value_or(0.0); };
  s.cases_filed_this_week = count(0);
  s.cases_filed_this_month = count(1);
  s.cases_filed_this_year = count(2);
  s.avg_daily_criminal = average(3);
  s.avg_daily_traffic = average(4);
  s.avg_daily_civil = average(5);
  return s;
}

}  // namespace db::queries::analytics::summary_stats
