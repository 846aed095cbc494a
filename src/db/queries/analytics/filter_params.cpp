/*
 * Turns a filter's texts into bound parameters, one by one in their given order.
 */
#include "db/queries/analytics/filter_params.h"

namespace db::queries::analytics {

pg::Params filter_params(const leads_db::FilterSql& filter) {
  pg::Params params;
  for (const auto& p : filter.params) params.add(p);
  return params;
}

}  // namespace db::queries::analytics
