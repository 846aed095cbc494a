#include "db/queries/analytics/filings_over_time.h"

#include <fmt/format.h>

#include "core/sql_text.h"
#include "db/queries/analytics/grouped_count.h"

namespace db::queries::analytics::filings_over_time {
namespace {

const char* pattern_of(Granularity g) {
  switch (g) {
    case Granularity::Day: return "YYYY-MM-DD";
    case Granularity::Month: return "YYYY-MM";
    case Granularity::Week: break;
  }
  return "IYYY-\"W\"IW";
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
  const std::string label = fmt::format("TO_CHAR(CAST(l.filing_date AS DATE), '{}')", pattern_of(granularity));
  auto sql = core::convert_placeholders(fmt::format(
      "SELECT\n{0} as date, COUNT(*) as value, {1}\nFROM leads l\nWHERE l.filing_date IS NOT NULL\n{2}\n"
      "GROUP BY {0}{3}\nORDER BY date ASC, case_type ASC",
      label, group_by_case_type ? "l.case_type" : "NULL as case_type", core::where_to_and(where.where_sql),
      group_by_case_type ? ", l.case_type" : ""));
  auto rows = TRY(pool.exec(sql, filter_params(where)));
  std::vector<records::TimeSeriesPointV2> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto date = TRY(rows.opt_text(i, 0));
    auto value = TRY(rows.int64(i, 1));
    if (!date || date->empty()) continue;
    auto type = rows.opt_text(i, 2);
    out.push_back({std::move(*date), value, type ? *type : std::nullopt});
  }
  return out;
}

pg::PgResult<std::vector<records::TimeSeriesPoint>> get_filings_over_time(pg::Pool& pool,
                                                                          const records::AnalyticsFilterRequest& filter) {
  auto where = leads_db::build_analytics_filter_sql(filter);
  auto sql = core::convert_placeholders(
      "SELECT\nTO_CHAR(CAST(l.filing_date AS DATE), 'YYYY-MM') as date,\nCOUNT(*) as value\nFROM leads l\n"
      "WHERE l.filing_date IS NOT NULL\n" +
      core::where_to_and(where.where_sql) + "\nGROUP BY TO_CHAR(CAST(l.filing_date AS DATE), 'YYYY-MM')\nORDER BY date ASC");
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
