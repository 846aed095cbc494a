#include "db/queries/analytics/filing_day.h"

#include <fmt/format.h>

namespace db::queries::analytics {

std::string filing_day_sql(std::string_view column) {
  // Nested CASEs fix the order: the integer casts run only on texts the pattern has vetted.
  return fmt::format(
      "(CASE WHEN {0} ~ '^[0-9]{{4}}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])([T ]|$)' THEN "
      "CASE WHEN substr({0}, 1, 4) <> '0000' AND CAST(substr({0}, 9, 2) AS INTEGER) <= "
      "CASE WHEN substr({0}, 6, 2) IN ('04', '06', '09', '11') THEN 30 WHEN substr({0}, 6, 2) <> '02' THEN 31 "
      "WHEN CAST(substr({0}, 1, 4) AS INTEGER) % 4 = 0 AND (CAST(substr({0}, 1, 4) AS INTEGER) % 100 <> 0 "
      "OR CAST(substr({0}, 1, 4) AS INTEGER) % 400 = 0) THEN 29 ELSE 28 END "
      "THEN CAST(substr({0}, 1, 10) AS DATE) END END)",
      column);
}

}  // namespace db::queries::analytics
