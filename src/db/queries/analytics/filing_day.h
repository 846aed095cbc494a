// The filing day of a lead as SQL: `filing_date` is free text, so every analytics statement
// that reads it as a date goes through this guard instead of a bare CAST. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace db::queries::analytics {

// An SQL expression over the text column: its DATE when the text starts with a real calendar
// day "YYYY-MM-DD" (alone, or followed by "T" or a blank and more), NULL for every other text,
// so one unreadable date drops only its own row and never fails the statement.
std::string filing_day_sql(std::string_view column);

}  // namespace db::queries::analytics
