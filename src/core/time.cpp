/*
 * Converts between instants and their UTC texts. Both parsers share one routine that reads the
 * fixed-position date and time, then an optional fraction, and leaves the rest of the text to the
 * offset reader, which must use it up. The formatters all split the instant into calendar fields
 * first and differ in the pattern they print.
 */
#include "core/time.h"

#include <fmt/format.h>

namespace core {
namespace {

using namespace std::chrono;

// How a time text gives its offset from UTC.
enum class OffsetForm {
  Rfc3339,   // "Z", "+hh:mm" or "-hh:mm"
  Postgres,  // "+hh", "+hh:mm" or "+hh:mm:ss" (or "-")
};

struct Civil {
  int year;
  unsigned month, day;
  long hour, minute, second;
  std::int64_t nanos;  // within the second, 0..999'999'999
};

// Rounds down, not toward zero, so the fields stay in range before 1970: half a second before the
// epoch is 1969-12-31 23:59:59 with 500'000'000 nanos.
Civil civil(TimePoint t) {
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
          long(hms.minutes().count()), long(hms.seconds().count()), duration_cast<nanoseconds>(t - secs).count()};
}

// The value of the `n` digits at `at`, or nothing.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
  // This bounds check lets parse_time ask for every field of a text that may be too short.
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The signed offset written from `at` to the end of the text, or nothing.
std::optional<seconds> offset_at(std::string_view text, std::size_t at, OffsetForm form) {
  // substr throws when `at` is past the end; parse_time passes at most text.size().
  if (form == OffsetForm::Rfc3339 && (text.substr(at) == "Z" || text.substr(at) == "z")) return seconds{0};
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const int sign = text[at] == '-' ? -1 : 1;
  // "hh", then ":mm" and ":ss" where the form allows them.
  const std::size_t fields = text.size() - at == 3 ? 1 : text.size() - at == 6 ? 2 : text.size() - at == 9 ? 3 : 0;
  // The length alone gives the number of fields, so "+0530", with five characters, counts as none
  // and is refused.
  const bool allowed = form == OffsetForm::Rfc3339 ? fields == 2 : fields >= 1;
  if (!allowed) return std::nullopt;
  seconds offset{0};
  const int limits[] = {23, 59, 59};
  const int units[] = {3600, 60, 1};
  for (std::size_t f = 0; f < fields; ++f) {
    // Each field takes a separator and two digits: in "+05:30" the hours start one after the
    // sign's position and the minutes four after it, with the colon just before them.
    const std::size_t pos = at + 1 + 3 * f;
    if (f > 0 && text[pos - 1] != ':') return std::nullopt;
    auto v = digits(text, pos, 2);
    if (!v || *v > limits[f]) return std::nullopt;
    offset += seconds(*v * units[f]);
  }
  // The sign applies to the whole sum: "-05:30" is -(18000 + 1800) = -19800 seconds.
  return offset * sign;
}

std::optional<TimePoint> parse_time(std::string_view text, std::string_view separators, OffsetForm form) {
  auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2), sec = digits(text, 17, 2);
  // The digit results are tested first: once the seconds were read, the text has at least 19
  // characters and the separator positions can be indexed.
  if (!y || !mo || !d || !h || !mi || !sec || text[4] != '-' || text[7] != '-' ||
      separators.find(text[10]) == std::string_view::npos || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    std::size_t n = 0;
    std::int64_t ns = 0;
    // Stops after nine digits; a tenth is left for offset_at, which refuses it because it is no
    // sign.
    while (at + 1 + n < text.size() && text[at + 1 + n] >= '0' && text[at + 1 + n] <= '9' && n < 9)
      ns = ns * 10 + (text[at + 1 + n++] - '0');
    if (n == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".25" gives 25 with n = 2, and seven more factors of
    // ten make 250'000'000.
    for (std::size_t i = n; i < 9; ++i) ns *= 10;
    fraction = nanoseconds(ns);
    at += 1 + n;
  }
  auto offset = offset_at(text, at, form);
  if (!offset) return std::nullopt;
  // The text holds local time, so the offset is subtracted: 13:04:05+02:00 is 11:04:05 UTC.
  return time_point_cast<TimePoint::duration>(sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*sec) + fraction -
                                              *offset);
}

}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view text) { return parse_time(text, "Tt", OffsetForm::Rfc3339); }

std::optional<TimePoint> parse_postgres_timestamptz(std::string_view text) {
  return parse_time(text, " ", OffsetForm::Postgres);
}

std::string rfc3339_utc(TimePoint t) {
  const Civil c = civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Tries the coarsest unit first: 120'000'000 nanos print as ".120" and 1'500'000 as ".001500".
  if (c.nanos % 1'000'000 == 0) {
    if (c.nanos != 0) out += fmt::format(".{:03}", c.nanos / 1'000'000);
  } else if (c.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", c.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", c.nanos);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(system_clock::now()); }

std::string day_key(TimePoint t) {
  const Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string month_key(TimePoint t) {
  const Civil c = civil(t);
  return fmt::format("{:04}-{:02}", c.year, c.month);
}

std::string file_stamp(TimePoint t) {
  const Civil c = civil(t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace core
