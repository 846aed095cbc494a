#include "db/app_db/db_clock.h"

#include <fmt/format.h>

namespace db::app_db::db_clock {

std::string utc_text(std::string_view at) {
  // The UTC wall time, whatever the session's zone; its fraction as 3 or 6 digits, or none.
  const std::string utc = fmt::format("(({}) AT TIME ZONE 'UTC')", at);
  const std::string micros = fmt::format("CAST(EXTRACT(MICROSECONDS FROM {}) AS BIGINT) % 1000000", utc);
  return fmt::format(
      "(to_char({0}, 'YYYY-MM-DD\"T\"HH24:MI:SS') || CASE WHEN {1} = 0 THEN '' WHEN {1} % 1000 = 0 THEN "
      "to_char({0}, '.MS') ELSE to_char({0}, '.US') END || '+00:00')",
      utc, micros);
}

}  // namespace db::app_db::db_clock
