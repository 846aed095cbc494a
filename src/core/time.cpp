#include "core/time.h"

#include <fmt/format.h>

namespace core {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day;
  long hour, minute, second;
  std::int64_t nanos;  // within the second, 0..999'999'999
};

Civil civil(TimePoint t) {
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
          long(hms.minutes().count()), long(hms.seconds().count()), duration_cast<nanoseconds>(t - secs).count()};
}

}  // namespace

std::string rfc3339_utc(TimePoint t) {
  const Civil c = civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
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
