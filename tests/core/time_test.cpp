/*
 * Pins the text forms of instants: RFC 3339 output in UTC, the day, month and file-stamp keys, and
 * two parsers. Tables pair an instant with its exact text. The parser table runs the other way and
 * closes the loop by printing the parsed instant with rfc3339_utc, so a formatting fault shows up
 * there too. Apart from the test that reads the current time, the inputs are fixed calendar
 * values, including ones before 1970.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono;

// Adds the time of day to the day's distance from the epoch, which is negative before 1970. The
// cast drops whatever is finer than the TimePoint's own tick.
core::TimePoint at(sys_days day, nanoseconds since_midnight) {
  return core::TimePoint(duration_cast<core::TimePoint::duration>(day.time_since_epoch() + since_midnight));
}

TEST(Rfc3339Utc, FractionDigitsAreTheFewestExact) {
  const auto day = sys_days{2024y / May / 1};
  const auto base = hours(13) + minutes(4) + seconds(5);
  const std::pair<nanoseconds, const char*> cases[] = {
      {base, "2024-05-01T13:04:05+00:00"},
      {base + milliseconds(120), "2024-05-01T13:04:05.120+00:00"},
      {base + milliseconds(1), "2024-05-01T13:04:05.001+00:00"},
      {base + microseconds(123456), "2024-05-01T13:04:05.123456+00:00"},
      {base + microseconds(1), "2024-05-01T13:04:05.000001+00:00"},
      {base + nanoseconds(123456789), "2024-05-01T13:04:05.123456789+00:00"},
      {base + nanoseconds(1), "2024-05-01T13:04:05.000000001+00:00"},
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(core::rfc3339_utc(at(day, offset)), text);
}

// The 1969 row lies half a second before the epoch. Seconds must be rounded down to -1 with +500
// ms left over; rounding toward zero would land on 1970.
TEST(Rfc3339Utc, CalendarEdges) {
  const std::pair<core::TimePoint, const char*> cases[] = {
      {core::TimePoint{}, "1970-01-01T00:00:00+00:00"},
      {at(sys_days{2024y / February / 29}, hours(23) + minutes(59) + seconds(59)), "2024-02-29T23:59:59+00:00"},
      {at(sys_days{1969y / December / 31}, hours(23) + minutes(59) + seconds(59) + milliseconds(500)),
       "1969-12-31T23:59:59.500+00:00"},
      {at(sys_days{2099y / December / 31}, hours(0)), "2099-12-31T00:00:00+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(core::rfc3339_utc(t), text);
}

TEST(Rfc3339Utc, NowHasTheSameShape) {
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(core::now_rfc3339(), shape)) << core::now_rfc3339();
}

// Fractions are cut, not rounded: 07:03:02.999 stays 070302. The second instant is 999 ms before
// the epoch and must still fall on the last second of 1969.
TEST(Keys, DayMonthAndFileStamp) {
  const auto t = at(sys_days{2024y / January / 9}, hours(7) + minutes(3) + seconds(2) + milliseconds(999));
  EXPECT_EQ(core::day_key(t), "2024-01-09");
  EXPECT_EQ(core::month_key(t), "2024-01");
  EXPECT_EQ(core::file_stamp(t), "20240109_070302");
  const auto before_epoch = at(sys_days{1969y / December / 31}, hours(23) + minutes(59) + seconds(59) + milliseconds(1));
  EXPECT_EQ(core::day_key(before_epoch), "1969-12-31");
  EXPECT_EQ(core::file_stamp(before_epoch), "19691231_235959");
}


TEST(ParseTime, EachReaderReadsOnlyItsOwnTexts) {
  enum Form { Rfc3339, Postgres };
  struct Case {
    std::string_view text;
    char separator;  // as written in the text; each reader knows its own
    Form form;
    std::optional<std::string_view> utc;  // rfc3339_utc of the instant, or not a time
  };
  // Offsets are subtracted to reach UTC: 13:04:05.25 at -02:30 becomes 15:34:05.250, and 22:17:55
  // at +00:53:28 becomes 21:24:27. Only the Postgres reader takes offsets of hours alone or with
  // seconds.
  const Case cases[] = {
      {"2024-05-01T13:04:05Z", 'T', Rfc3339, "2024-05-01T13:04:05+00:00"},
      {"2024-05-01T13:04:05.25-02:30", 'T', Rfc3339, "2024-05-01T15:34:05.250+00:00"},
      {"2024-02-29T00:00:00.123456789+00:00", 'T', Rfc3339, "2024-02-29T00:00:00.123456789+00:00"},
      {"2024-05-01T13:04:05+02", 'T', Rfc3339, std::nullopt},
      {"2024-05-01 13:04:05Z", 'T', Rfc3339, std::nullopt},
      {"2024-05-01T13:04:05.1234567891Z", 'T', Rfc3339, std::nullopt},
      {"2023-02-29T00:00:00Z", 'T', Rfc3339, std::nullopt},
      {"2024-05-01T24:00:00Z", 'T', Rfc3339, std::nullopt},
      {"2024-05-01T13:04:05+24:00", 'T', Rfc3339, std::nullopt},
      {"2026-12-15 21:24:27.447983+00", ' ', Postgres, "2026-12-15T21:24:27.447983+00:00"},
      {"2026-12-15 22:17:55+00:53:28", ' ', Postgres, "2026-12-15T21:24:27+00:00"},
      {"2026-12-15 21:24:27Z", ' ', Postgres, std::nullopt},
      {"2026-12-15 21:24:27.+00", ' ', Postgres, std::nullopt},
      {"2026-12-15 21:24:27+00:", ' ', Postgres, std::nullopt},
      {"2026-12-15 21:24:27+00:60", ' ', Postgres, std::nullopt},
      {"yesterday", ' ', Postgres, std::nullopt},
      // As an S3 listing writes LastModified; lower-case letters are RFC 3339 too.
      {"2024-05-01T13:04:05.000Z", 'T', Rfc3339, "2024-05-01T13:04:05+00:00"},
      {"2024-05-01t13:04:05.5z", 'T', Rfc3339, "2024-05-01T13:04:05.500+00:00"},
      // Each reader refuses the other's texts.
      {"2026-12-15 21:24:27.447983+00:00", ' ', Rfc3339, std::nullopt},
      {"2026-12-15T21:24:27+00", 'T', Postgres, std::nullopt},
  };
  for (const auto& c : cases) {
    auto at = c.form == Rfc3339 ? core::parse_rfc3339(c.text) : core::parse_postgres_timestamptz(c.text);
    if (c.utc) {
      // Must stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(at) << c.text;
      EXPECT_EQ(core::rfc3339_utc(*at), *c.utc) << c.text;
    } else {
      EXPECT_FALSE(at) << c.text;
    }
  }
}

}  // namespace
