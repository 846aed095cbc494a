/*
 * Computes all six figures with one statement and copies its single row into the record. The
 * innermost query counts leads per raw date text and case type, the middle one reads each text as
 * a date, and the outer sums pick their windows. The fields are read by position, so the order of
 * the select list and the column numbers below must change together.
 */
#include "db/queries/analytics/summary_stats.h"

#include "db/queries/analytics/filing_day.h"

namespace db::queries::analytics::summary_stats {
namespace {

// Complete leads are counted per raw date text and case type first, so each distinct text is
// read as a date once; texts that do not read count in no window.
const std::string& statement() {
  // With CURRENT_DATE 2024-03-15 the week covers 03-08 to 03-14, the month 03-01 to 03-14 and the
  // averages 02-14 to 03-14; 45 Criminal leads there give 1.5. On the first of a month the month's
  // sum is 0. A NULL date fails each comparison and adds 0, and COALESCE covers a sum over no
  // rows.
  static const std::string sql =
      "SELECT\n"
      "CAST(COALESCE(SUM(CASE WHEN d >= CURRENT_DATE - INTERVAL '7 days' AND d < CURRENT_DATE THEN n ELSE 0 END), 0) AS BIGINT) as cases_filed_this_week,\n"
      "CAST(COALESCE(SUM(CASE WHEN d >= DATE_TRUNC('month', CURRENT_DATE) AND d < CURRENT_DATE THEN n ELSE 0 END), 0) AS BIGINT) as cases_filed_this_month,\n"
      "CAST(COALESCE(SUM(CASE WHEN d >= DATE_TRUNC('year', CURRENT_DATE) AND d < CURRENT_DATE THEN n ELSE 0 END), 0) AS BIGINT) as cases_filed_this_year,\n"
      "CAST(COALESCE(SUM(CASE WHEN case_type = 'Criminal' AND d >= CURRENT_DATE - INTERVAL '30 days' AND d < CURRENT_DATE THEN n ELSE 0 END), 0) AS DOUBLE PRECISION) / 30.0 as avg_daily_criminal,\n"
      "CAST(COALESCE(SUM(CASE WHEN case_type = 'Traffic' AND d >= CURRENT_DATE - INTERVAL '30 days' AND d < CURRENT_DATE THEN n ELSE 0 END), 0) AS DOUBLE PRECISION) / 30.0 as avg_daily_traffic,\n"
      "CAST(COALESCE(SUM(CASE WHEN case_type = 'Civil' AND d >= CURRENT_DATE - INTERVAL '30 days' AND d < CURRENT_DATE THEN n ELSE 0 END), 0) AS DOUBLE PRECISION) / 30.0 as avg_daily_civil\n"
      "FROM (SELECT " + filing_day_sql("g.raw") + " AS d, g.case_type, g.n\n"
      "FROM (SELECT filing_date AS raw, case_type, COUNT(*) AS n FROM leads\n"
      "WHERE phase1_status = 'complete' AND filing_date IS NOT NULL\n"
      "GROUP BY filing_date, case_type) g) dated";
  return sql;
}

}  // namespace

pg::PgResult<records::SummaryStats> get_summary_stats(pg::Pool& pool) {
  auto rows = TRY(pool.exec(statement()));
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
