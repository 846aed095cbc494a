/*
 * Builds time series in two steps: an inner query counts leads per raw date text, and the outer
 * one turns each text into a period label and adds up the counts. Both series share
 * counts_per_raw_date and filing_day_sql, while the case type list reads the leads directly. The
 * filter's SQL stands once in each statement, so filter_params supplies its placeholders one for
 * one.
 */
#include "db/queries/analytics/filings_over_time.h"

#include <fmt/format.h>

#include "core/sql_text.h"
#include "db/leads_db/filter_sql.h"
#include "db/queries/analytics/filing_day.h"
#include "db/queries/analytics/filter_params.h"

namespace db::queries::analytics::filings_over_time {
namespace {

const char* pattern_of(Granularity g) {
  switch (g) {
    case Granularity::Day: return "YYYY-MM-DD";
    case Granularity::Month: return "YYYY-MM";
    case Granularity::Week: break;
  }
  // IYYY has to go with IW: 2024-12-30 lies in ISO week 1 of 2025 and reads "2025-W01", where YYYY
  // would give "2024-W01". The quotes keep W a plain letter, which TO_CHAR would otherwise read as
  // the week of the month.
  return "IYYY-\"W\"IW";
}

// The filtered dated leads counted per raw date text (and case type): the date is read once
// per distinct text instead of once per lead.
std::string counts_per_raw_date(const std::string& where_sql, bool by_case_type) {
  // The flag must match the outer statement's, which can name g.case_type only when it is selected
  // here.
  return fmt::format(
      "SELECT l.filing_date AS raw, {0}COUNT(*) AS n\nFROM leads l\nWHERE l.filing_date IS NOT NULL\n{1}\n"
      "GROUP BY l.filing_date{2}",
      by_case_type ? "l.case_type AS case_type, " : "", core::where_to_and(where_sql), by_case_type ? ", l.case_type" : "");
}

}  // namespace

Granularity granularity_from(const std::optional<std::string>& text) {
  if (text == "day") return Granularity::Day;
  if (text == "month") return Granularity::Month;
  return Granularity::Week;
}

pg::PgResult<std::vector<records::TimeSeriesPointV2>> get_filings_over_time_v2(
    pg::Pool& pool, const records::AnalyticsFilterRequest& filter, Granularity granularity, bool group_by_case_type) {
  auto where = leads_db::build_analytics_filter_sql(filter);
  // For days, the texts "2024-03-07" with 3 leads and "2024-03-07T09:00" with 2 are two inner rows
  // but one point of 5. SUM over BIGINT counts gives NUMERIC, so the cast restores an integer for
  // int64 to read.
  auto sql = core::convert_placeholders(fmt::format(
      "SELECT\nTO_CHAR({0}, '{1}') as date, CAST(SUM(g.n) AS BIGINT) as value, {2}\n"
      "FROM ({3}) g\nGROUP BY 1{4}\nORDER BY date ASC, case_type ASC",
      filing_day_sql("g.raw"), pattern_of(granularity), group_by_case_type ? "g.case_type" : "NULL as case_type",
      counts_per_raw_date(where.where_sql, group_by_case_type), group_by_case_type ? ", g.case_type" : ""));
  auto rows = TRY(pool.exec(sql, filter_params(where)));
  std::vector<records::TimeSeriesPointV2> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto date = TRY(rows.opt_text(i, 0));
    auto value = TRY(rows.int64(i, 1));
    // Texts that filing_day_sql turns into NULL still form a group, whose label is NULL.
    if (!date || date->empty()) continue;
    // A type that fails to read does not end the call, as a date or value would; the point goes
    // without one.
    auto type = rows.opt_text(i, 2);
    out.push_back({std::move(*date), value, type ? *type : std::nullopt});
  }
  return out;
}

pg::PgResult<std::vector<records::TimeSeriesPoint>> get_filings_over_time(pg::Pool& pool,
                                                                          const records::AnalyticsFilterRequest& filter) {
  auto where = leads_db::build_analytics_filter_sql(filter);
  auto sql = core::convert_placeholders(fmt::format(
      "SELECT\nTO_CHAR({0}, 'YYYY-MM') as date,\nCAST(SUM(g.n) AS BIGINT) as value\nFROM ({1}) g\n"
      "GROUP BY 1\nORDER BY date ASC",
      filing_day_sql("g.raw"), counts_per_raw_date(where.where_sql, false)));
  auto rows = TRY(pool.exec(sql, filter_params(where)));
  std::vector<records::TimeSeriesPoint> out;
  for (int i = 0; i < rows.size(); ++i) {
    auto date = TRY(rows.opt_text(i, 0));
    auto value = TRY(rows.int64(i, 1));
    if (!date || date->empty()) continue;
    out.push_back({std::move(*date), value});
  }
  return out;
}

pg::PgResult<std::vector<std::string>> get_case_types(pg::Pool& pool, const records::AnalyticsFilterRequest& filter) {
  auto where = leads_db::build_analytics_filter_sql(filter);
  // Only a missing date excludes a lead here, so a listed type may have no point in the series
  // when none of its dates can be read.
  auto sql = core::convert_placeholders(
      "SELECT DISTINCT l.case_type\nFROM leads l\nWHERE l.filing_date IS NOT NULL AND l.case_type IS NOT NULL\n" +
      core::where_to_and(where.where_sql) + "\nORDER BY l.case_type ASC");
  auto rows = TRY(pool.exec(sql, filter_params(where)));
  std::vector<std::string> out;
  for (int i = 0; i < rows.size(); ++i)
    if (auto type = TRY(rows.opt_text(i, 0))) out.push_back(std::move(*type));
  return out;
}

}  // namespace db::queries::analytics::filings_over_time
