/*
 * Runs one grouped count over the leads and turns each row into a chart point. The filter supplies
 * both the WHERE text and the parameters bound to it, so the two must come from the same build.
 */
#include "db/queries/analytics/grouped_count.h"

#include <fmt/format.h>

#include "core/sql_text.h"
#include "db/leads_db/filter_sql.h"
#include "db/queries/analytics/filter_params.h"

namespace db::queries::analytics {

pg::PgResult<std::vector<records::ChartDataPoint>> grouped_count(pg::Pool& pool,
                                                                 const records::AnalyticsFilterRequest& filter,
                                                                 std::string_view column) {
  auto where = leads_db::build_analytics_filter_sql(filter);
  // A column name cannot be a bound parameter, so it is formatted into the text.
  auto sql = core::convert_placeholders(fmt::format(
      "SELECT\nCOALESCE({0}, 'Unknown') as label,\nCOUNT(*) as value\nFROM leads l\n{1}\nGROUP BY {0}\nORDER BY value DESC",
      column, where.where_sql));
  auto rows = TRY(pool.exec(sql, filter_params(where)));
  std::vector<records::ChartDataPoint> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto label = TRY(rows.opt_text(i, 0));
    out.push_back({label.value_or("Unknown"), TRY(rows.int64(i, 1))});
  }
  return out;
}

}  // namespace db::queries::analytics
