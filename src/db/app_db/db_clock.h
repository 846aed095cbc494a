// The database's clock in the statements of the application database: the SQL that writes a
// server time as the stored times read (RFC 3339 in UTC, in the form of core::rfc3339_utc), so
// that times every desktop shares are made and compared on one clock. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace db::app_db::db_clock {

// SQL of `at`, a timestamptz expression such as now() or now() + interval '1 hour', as the
// stored text. `at` is evaluated more than once: never give it clock_timestamp() directly.
std::string utc_text(std::string_view at);

// The text of now(), the time at which the statement's transaction began.
inline const std::string& now_text() {
  static const std::string text = utc_text("now()");
  return text;
}

}  // namespace db::app_db::db_clock
