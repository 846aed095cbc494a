// UTC time texts: RFC 3339 stamps and the day, month and file-name keys. Locale-free pure
// functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using TimePoint = std::chrono::system_clock::time_point;

// "2024-05-01T13:04:05+00:00", with ".123", ".123456" or ".123456789" only when the second
// has a fraction (the fewest of those digits that hold it exactly).
std::string rfc3339_utc(TimePoint t);
std::string now_rfc3339();

// The instant of an RFC 3339 stamp, "YYYY-MM-DDThh:mm:ss", an optional fraction of one to nine
// digits and "Z" or "+hh:mm"/"-hh:mm" ("t" and "z" also read); nothing for any other text (an
// impossible day included).
std::optional<TimePoint> parse_rfc3339(std::string_view text);
// The instant of PostgreSQL's text of a timestamptz, "YYYY-MM-DD hh:mm:ss", an optional
// fraction of one to nine digits and the offset as "+hh", "+hh:mm" or "+hh:mm:ss" (or "-");
// nothing for any other text.
std::optional<TimePoint> parse_postgres_timestamptz(std::string_view text);

std::string day_key(TimePoint t);    // "2024-05-01"
std::string month_key(TimePoint t);  // "2024-05"
std::string file_stamp(TimePoint t); // "20240501_130405"

}  // namespace core
