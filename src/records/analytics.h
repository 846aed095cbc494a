// The analytics results (chart points, time-series points, summary figures, the bundle) with
// their JSON writers and the strict readers that take them back from the result cache; the
// "filters" argument in its object or five-element array form; and the cache-key text of a
// filter. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "records/lead_filter.h"

namespace records {

struct ChartDataPoint {
  std::string label;
  std::int64_t value = 0;
  bool operator==(const ChartDataPoint&) const = default;
};

struct TimeSeriesPoint {
  std::string date;
  std::int64_t value = 0;
  bool operator==(const TimeSeriesPoint&) const = default;
};

struct TimeSeriesPointV2 {
  std::string date;
  std::int64_t value = 0;
  std::optional<std::string> case_type;
  bool operator==(const TimeSeriesPointV2&) const = default;
};

struct SummaryStats {
  std::int64_t cases_filed_this_week = 0;
  std::int64_t cases_filed_this_month = 0;
  std::int64_t cases_filed_this_year = 0;
  double avg_daily_criminal = 0;
  double avg_daily_traffic = 0;
  double avg_daily_civil = 0;
  bool operator==(const SummaryStats&) const = default;
};

struct AnalyticsBundle {
  SummaryStats summary;
  std::vector<ChartDataPoint> by_type;
  std::vector<ChartDataPoint> by_county;
  std::vector<ChartDataPoint> by_court;
  std::vector<TimeSeriesPointV2> over_time;
  std::vector<ChartDataPoint> top_charges;
  std::vector<ChartDataPoint> top_plaintiffs;
  std::vector<ChartDataPoint> case_status;
  std::string generated_at;
  bool operator==(const AnalyticsBundle&) const = default;
};

// The "filters" argument: an AnalyticsFilterRequest object, or an array of exactly its five
// values in field order.
struct AnalyticsFilterArg {
  AnalyticsFilterRequest filter;
};

codec::Json encode(const ChartDataPoint& v);
codec::Json encode(const TimeSeriesPoint& v);
codec::Json encode(const TimeSeriesPointV2& v);
codec::Json encode(const SummaryStats& v);
codec::Json encode(const AnalyticsBundle& v);

// The filter's cache-key form: compact, keys "case_types", "counties", "courts", "date_from",
// "date_to", absent values as null; texts escape only '"', '\\' and characters below U+0020.
std::string cache_key_text(const AnalyticsFilterRequest& filter);

// An extra argument of a cache key: a 32-bit integer, a truth value or an optional text.
using CacheKeyArg = std::variant<std::int32_t, bool, std::optional<std::string>>;
// "[{filter},{arg},...]" by the same rules.
std::string cache_key_text(const AnalyticsFilterRequest& filter, const std::vector<CacheKeyArg>& args);

// A cached result's text read back as T (a record or a list of them): one JSON value with
// white space around it at most, every key present (but "case_type"), no key twice.
template <class T>
kv::Result<T, std::string> read_cached(std::string_view text) {
  auto v = codec::parse(text);
  if (!v) return std::unexpected(std::move(v).error());
  return codec::decode<T>(*v);
}

}  // namespace records

template <>
struct codec::Decode<records::ChartDataPoint> {
  static kv::Result<records::ChartDataPoint, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::TimeSeriesPoint> {
  static kv::Result<records::TimeSeriesPoint, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::TimeSeriesPointV2> {
  static kv::Result<records::TimeSeriesPointV2, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::SummaryStats> {
  static kv::Result<records::SummaryStats, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::AnalyticsBundle> {
  static kv::Result<records::AnalyticsBundle, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::AnalyticsFilterArg> {
  static kv::Result<records::AnalyticsFilterArg, std::string> from(const codec::Value& v);
};
