/*
 * Answers analytics queries from stored JSON where it can and from the leads database otherwise.
 * Each cached_ function builds a key from a prefix, the filter and its extra arguments, then hands
 * through_cache a lambda that runs the query on a miss. A cache problem costs only a
 * recomputation, while a query error goes back to the caller and is not stored. The bundle sits
 * one level above: it has its own entry and is filled from the same functions, so its parts share
 * entries with direct calls.
 */
#include "analytics_commands/cached.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "analytics_commands/cache_key.h"
#include "core/time.h"
#include "db/app_db/cache.h"
#include "db/queries/analytics/case_status.h"
#include "db/queries/analytics/filings_by_county.h"
#include "db/queries/analytics/filings_by_court.h"
#include "db/queries/analytics/filings_by_type.h"
#include "db/queries/analytics/filings_over_time.h"
#include "db/queries/analytics/summary_stats.h"
#include "db/queries/analytics/top_charges.h"
#include "db/queries/analytics/top_plaintiffs.h"
#include "records/encode.h"

namespace analytics_commands {
namespace {

namespace q = db::queries::analytics;
namespace cache = db::app_db::cache;

// Any takes every live entry that reads back; Today also demands that it was written on the
// current UTC day.
enum class Age { Any, Today };

template <class T>
codec::Json to_json(const T& v) {
  return records::encode(v);
}
// Partial ordering prefers this overload to the plain T one for vectors, so lists go through
// encode_list.
template <class T>
codec::Json to_json(const std::vector<T>& v) {
  return records::encode_list(v);
}
// A non-template wins over both templates on an equal match, so a list of strings becomes a JSON
// array directly, without a record encoder.
codec::Json to_json(const std::vector<std::string>& v) { return codec::Json(v); }

// The stored value under the key when it is live, reads back as T and, for Age::Today, was
// written today; every failure is a silent miss.
template <class T>
std::optional<T> read_entry(const AppState& state, const std::string& key, Age age) {
  if (!state.app_db.pool) return std::nullopt;
  auto entry = cache::get_cached_entry(*state.app_db.pool, key);
  // The first test catches a failed read, the second a key without an entry.
  if (!entry || !*entry) return std::nullopt;
  if (age == Age::Today && !written_on_day((*entry)->expires_at, kCacheHours, core::day_key(std::chrono::system_clock::now())))
    return std::nullopt;
  // Text that no longer reads back as T, say after a record's fields changed, counts as a miss,
  // and the recomputed value then overwrites it.
  auto value = records::read_cached<T>((*entry)->data_json);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A failed store has printed its own line; the answer stands.
void store(const AppState& state, const std::string& key, const std::string& text) {
  // Without an application pool the caller still gets its answer; it is just not kept.
  if (!state.app_db.pool) return;
  (void)cache::set_cached(*state.app_db.pool, key, "global", "analytics", text, kCacheHours);
}

// T must be given by the caller, since it appears only in the return type; it also selects how the
// entry is decoded. The compute callback runs at most once and before this returns, which is why
// the callers' lambdas may capture by reference.
template <class T, class Compute>
kv::Result<T> through_cache(const AppState& state, const std::string& key, Fetch fetch, Age age, Compute&& compute) {
  // Fresh skips only this read; the store below still happens, so later Cached calls see the new
  // value.
  if (fetch == Fetch::Cached)
    if (auto hit = read_entry<T>(state, key, age)) return std::move(*hit);
  // A miss needs the leads pool to be set; a hit never touches it.
  auto fresh = compute(*state.leads_db.pool);
  if (!fresh) return kv::fail(fresh.error().text());
  // Encode before the move in the return, which leaves the value unspecified.
  store(state, key, codec::dump(to_json(*fresh)));
  return std::move(*fresh);
}

using ChartFn = db::pg::PgResult<Points> (*)(db::pg::Pool&, const Filter&);

// The prefix is all that separates charts with the same filter, so each query needs its own; a
// shared one would serve one chart's points as another's.
kv::Result<Points> chart(const AppState& state, std::string_view prefix, const Filter& filter, Fetch fetch, ChartFn fn) {
  return through_cache<Points>(state, analytics_cache_key(prefix, filter), fetch, Age::Any,
                               [&](db::pg::Pool& pool) { return fn(pool, filter); });
}

// Days since 1970-01-01, so "1970-01-02" gives 1. Text after the tenth character is ignored; a
// short text or an impossible date such as "2025-02-30" gives nullopt.
std::optional<std::int64_t> parse_days(std::string_view day) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (day.size() < 10 || std::sscanf(std::string(day.substr(0, 10)).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3)
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

}  // namespace

// Works back from the expiry, as the write time is not passed in. With 8760 hours (365 days),
// "2026-03-10T05:00:00" was written on 2025-03-10, but "2024-03-10T05:00:00" on 2023-03-11,
// because February 29 lies between. Unreadable input on either side gives false, which read_entry
// treats as a miss.
bool written_on_day(std::string_view expires_at, std::int64_t ttl_hours, std::string_view now_day) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Only the 19 characters up to the seconds are read; a fraction or zone suffix is dropped, so
  // the text must already be in UTC. The copy into a string gives sscanf its terminating null.
  if (expires_at.size() < 19 ||
      std::sscanf(std::string(expires_at.substr(0, 19)).c_str(), "%4d-%2u-%2uT%2u:%2u:%2u", &y, &mo, &d, &h, &mi, &s) != 6)
    return false;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // Second 60 is let through because RFC 3339 allows it for leap seconds.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return false;
  const auto expires = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
  // floor cuts the time of day off, leaving a day count comparable with parse_days.
  const auto written = std::chrono::floor<std::chrono::days>(expires - std::chrono::hours(ttl_hours));
  auto today = parse_days(now_day);
  return today && written.time_since_epoch().count() == *today;
}

kv::Result<Points> cached_case_status(const AppState& state, const Filter& filter, Fetch fetch) {
  return chart(state, "analytics:case_status", filter, fetch, q::case_status::get_case_status);
}

kv::Result<Points> cached_filings_by_type(const AppState& state, const Filter& filter, Fetch fetch) {
  return chart(state, "analytics:by_type", filter, fetch, q::filings_by_type::get_filings_by_type);
}

kv::Result<Points> cached_filings_by_court(const AppState& state, const Filter& filter, Fetch fetch) {
  return chart(state, "analytics:by_court", filter, fetch, q::filings_by_court::get_filings_by_court);
}

kv::Result<Points> cached_filings_by_county(const AppState& state, const Filter& filter, Fetch fetch) {
  return chart(state, "analytics:by_county", filter, fetch, q::filings_by_county::get_filings_by_county);
}

kv::Result<Points> cached_top_charges(const AppState& state, const Filter& filter, std::int32_t limit, Fetch fetch) {
  // The limit is part of the key, so a top 10 is never served to a caller asking for 25.
  return through_cache<Points>(state, analytics_cache_key_with_args("analytics:top_charges", filter, {limit}), fetch,
                               Age::Any, [&](db::pg::Pool& pool) { return q::top_charges::get_top_charges(pool, filter, limit); });
}

kv::Result<records::SummaryStats> cached_summary_stats(const AppState& state, const Filter& filter, Fetch fetch) {
  return through_cache<records::SummaryStats>(state, analytics_cache_key("analytics:summary", filter), fetch, Age::Today,
                                              [](db::pg::Pool& pool) { return q::summary_stats::get_summary_stats(pool); });
}

kv::Result<std::vector<records::TimeSeriesPointV2>> cached_filings_over_time_v2(
    const AppState& state, const Filter& filter, const std::optional<std::string>& granularity, bool group_by_case_type,
    Fetch fetch) {
  // The key holds the granularity as given, not the parsed period, so two texts that parse to the
  // same period still have separate entries.
  auto key = analytics_cache_key_with_args("analytics:v2", filter, {granularity, group_by_case_type});
  auto period = q::filings_over_time::granularity_from(granularity);
  return through_cache<std::vector<records::TimeSeriesPointV2>>(state, key, fetch, Age::Any, [&](db::pg::Pool& pool) {
    return q::filings_over_time::get_filings_over_time_v2(pool, filter, period, group_by_case_type);
  });
}

// Takes no Fetch, so a live entry is always used; a forced bundle does not refresh it either, as
// that goes through the v2 query.
kv::Result<std::vector<records::TimeSeriesPoint>> cached_filings_over_time(const AppState& state, const Filter& filter) {
  return through_cache<std::vector<records::TimeSeriesPoint>>(
      state, analytics_cache_key("analytics:over_time", filter), Fetch::Cached, Age::Any,
      [&](db::pg::Pool& pool) { return q::filings_over_time::get_filings_over_time(pool, filter); });
}

kv::Result<std::vector<std::string>> cached_case_types(const AppState& state, const Filter& filter) {
  return through_cache<std::vector<std::string>>(state, analytics_cache_key("analytics:case_types", filter),
                                                 Fetch::Cached, Age::Any, [&](db::pg::Pool& pool) {
                                                   return q::filings_over_time::get_case_types(pool, filter);
                                                 });
}

kv::Result<Points> cached_top_plaintiffs(const AppState& state, const Filter& filter, std::int32_t limit,
                                         const std::optional<std::string>& case_type, Fetch fetch) {
  // Both extra arguments change the query's result, so both must be in the key.
  auto key = analytics_cache_key_with_args("analytics:top_plaintiffs", filter, {limit, case_type});
  return through_cache<Points>(state, key, fetch, Age::Any, [&](db::pg::Pool& pool) {
    return q::top_plaintiffs::get_top_plaintiffs(pool, filter, limit, case_type);
  });
}

kv::Result<records::AnalyticsBundle> dashboard_bundle(const AppState& state, const Filter& filter, bool force) {
  const auto key = analytics_cache_key("analytics:bundle", filter);
  if (!force) {
    // A bundle from an earlier day is a miss, yet its rebuild may still reuse older chart entries:
    // of the parts, only the summary is held to today.
    if (auto hit = read_entry<records::AnalyticsBundle>(state, key, Age::Today)) {
      fmt::print("[analytics] Global bundle cache hit for key: {}\n", key);
      std::fflush(stdout);
      return std::move(*hit);
    }
  }
  fmt::print("[analytics] Global bundle cache miss or force refresh for key: {}\n", key);
  std::fflush(stdout);
  // Without passing the force down, a forced bundle would be reassembled from the parts' old
  // entries.
  const Fetch fetch = force ? Fetch::Fresh : Fetch::Cached;
  records::AnalyticsBundle b;
  b.summary = TRY(cached_summary_stats(state, filter, fetch));
  b.by_type = TRY(cached_filings_by_type(state, filter, fetch));
  b.by_county = TRY(cached_filings_by_county(state, filter, fetch));
  b.by_court = TRY(cached_filings_by_court(state, filter, fetch));
  // These fixed arguments go into the part's key, so a direct call with "week" and grouping on
  // shares this entry.
  b.over_time = TRY(cached_filings_over_time_v2(state, filter, std::string("week"), true, fetch));
  b.top_charges = TRY(cached_top_charges(state, filter, 10, fetch));
  b.top_plaintiffs = TRY(cached_top_plaintiffs(state, filter, 10, std::nullopt, fetch));
  b.case_status = TRY(cached_case_status(state, filter, fetch));
  b.generated_at = core::now_rfc3339();
  // Reached only when every part succeeded, so an incomplete bundle is never stored; parts that
  // did succeed keep their own entries.
  store(state, key, codec::dump(records::encode(b)));
  return b;
}

}  // namespace analytics_commands
