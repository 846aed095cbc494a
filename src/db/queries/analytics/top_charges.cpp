/*
 * Joins charge records to their statutes and filtered leads, counts them per label and returns the
 * largest groups. A lead with two charges under one statute counts twice, because the rows counted
 * are charges.
 */
#include "db/queries/analytics/top_charges.h"

#include "core/sql_text.h"
#include "db/leads_db/filter_sql.h"
#include "db/queries/analytics/filter_params.h"

namespace db::queries::analytics::top_charges {

pg::PgResult<std::vector<records::ChartDataPoint>> get_top_charges(pg::Pool& pool,
                                                                   const records::AnalyticsFilterRequest& filter,
                                                                   std::int32_t limit) {
  auto where = leads_db::build_analytics_filter_sql(filter);
  // The brackets hold the OR together, since the filter's conditions follow with AND.
  auto sql = core::convert_placeholders(
      "SELECT\nCOALESCE(s.description, s.full_code) as label,\nCOUNT(*) as value\nFROM lead_charges lc\n"
      "INNER JOIN statutes s ON lc.statute_id = s.id\nINNER JOIN leads l ON lc.lead_id = l.id\nWHERE (\n"
      "(s.description IS NOT NULL AND s.description != '')\nOR (s.full_code IS NOT NULL AND s.full_code != '')\n)\n" +
      core::where_to_and(where.where_sql) +
      "\nGROUP BY COALESCE(s.description, s.full_code)\nORDER BY value DESC\nLIMIT ?");
  auto params = filter_params(where);
  // The LIMIT placeholder is the last in the text, so its value is added after the filter's.
  params.add(limit);
  auto rows = TRY(pool.exec(sql, params));
  std::vector<records::ChartDataPoint> out;
  for (int i = 0; i < rows.size(); ++i) {
    auto label = TRY(rows.opt_text(i, 0)).value_or("Unknown");
    // These groups have already used up places: a limit of 10 with one empty label yields 9
    // points.
    if (label.empty() || label == "Unknown") continue;
    out.push_back({std::move(label), TRY(rows.int64(i, 1))});
  }
  return out;
}

}  // namespace db::queries::analytics::top_charges
