/*
 * Answers the analytics charts from a result cache in the application database, computing on the
 * leads database what the cache cannot give. A chart goes through through_cache: read the entry,
 * else run the statement and store its result. The dashboard bundle adds a second level: the whole
 * bundle is one entry, and on a miss its eight parts run side by side, each through its own entry.
 * Those entries share their keys with the single-chart functions, so either side can fill the
 * cache for the other. A process-wide semaphore limits how many parts run at once.
 */
#include "analytics/cached.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <semaphore>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "analytics/cache_key.h"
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

namespace analytics {
namespace {

namespace q = db::queries::analytics;
namespace cache = db::app_db::cache;

// Any takes an entry until it expires; Today also turns down one written before the database's
// current day, even if it is still live.
enum class Age { Any, Today };

// An RFC 3339 stamp as this system writes it, or nothing for any other text.
std::optional<core::TimePoint> parse_utc(std::string_view text) {
  return core::parse_rfc3339(text);
}

// Three overloads let through_cache encode whatever it computed. For a vector the more specialised
// template wins over this one.
template <class T>
codec::Json to_json(const T& v) {
  return records::encode(v);
}
template <class T>
codec::Json to_json(const std::vector<T>& v) {
  return records::encode_list(v);
}
// Being no template, this one wins for a list of strings, which goes into Json directly instead of
// through the record encoders.
codec::Json to_json(const std::vector<std::string>& v) { return codec::Json(v); }

// A part's value and when it was computed (for a cached one: its entry's write time).
template <class T>
struct Stamped {
  T value;
  core::TimePoint written;
};

// The stored value under the key when it is live, reads back as T, has an expiry that reads
// and, for Age::Today, was written on the database's current day; every failure is a silent miss.
template <class T>
std::optional<Stamped<T>> read_entry(const AppState& state, const std::string& key, Age age) {
  // Without an application database every read is a miss and the charts are computed each time.
  if (!state.app_db.pool) return std::nullopt;
  auto entry = cache::get_cached_entry(*state.app_db.pool, key);
  // The outer test is a failed read, the inner one a key without an entry.
  if (!entry || !*entry) return std::nullopt;
  auto expires = parse_utc((*entry)->expires_at);
  if (!expires) return std::nullopt;
  // The write time is not read but worked back from the expiry, which holds because store uses the
  // same kCacheHours. After a change of that constant, entries stored before it would seem written
  // earlier or later than they were.
  const auto written = *expires - std::chrono::hours(kCacheHours);
  // The first ten characters of read_at are its date. Taking the day from the database and not
  // from this machine keeps both sides of the comparison on one clock.
  if (age == Age::Today && !written_on_day((*entry)->expires_at, kCacheHours, (*entry)->read_at.substr(0, 10)))
    return std::nullopt;
  // Text that does not read back as T counts as a miss, so the value is computed again and stored
  // over it.
  auto value = records::read_cached<T>((*entry)->data_json);
  if (!value) return std::nullopt;
  return Stamped<T>{std::move(*value), written};
}

// When the stored entry was written, on the database's clock; nothing when it was not stored
// (a failed store has printed its own line; the answer stands).
std::optional<core::TimePoint> store(const AppState& state, const std::string& key, const std::string& text) {
  if (!state.app_db.pool) return std::nullopt;
  auto expires = cache::set_cached(*state.app_db.pool, key, "global", "analytics", text, kCacheHours);
  if (!expires) return std::nullopt;
  auto at = parse_utc(*expires);
  if (!at) return std::nullopt;
  return *at - std::chrono::hours(kCacheHours);
}

// Fetch::Fresh skips the read but not the store, so a forced refresh also renews the entry for
// later callers. A failed computation is returned before the store and leaves the entry as it was.
template <class T, class Compute>
kv::Result<Stamped<T>> through_cache(const AppState& state, const std::string& key, Fetch fetch, Age age,
                                     Compute&& compute) {
  if (fetch == Fetch::Cached)
    if (auto hit = read_entry<T>(state, key, age)) return std::move(*hit);
  auto fresh = compute(*state.leads_db.pool);
  if (!fresh) return kv::fail(fresh.error().text());
  // The value is encoded here, before the next line moves it away. When nothing was stored, this
  // machine's clock supplies the time instead of the database's.
  const auto written = store(state, key, codec::dump(to_json(*fresh))).value_or(std::chrono::system_clock::now());
  return Stamped<T>{std::move(*fresh), written};
}

// Drops the write time for callers that want the value alone; a failure passes through unchanged.
template <class T>
kv::Result<T> value_of(kv::Result<Stamped<T>> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(r->value);
}

using ChartFn = db::pg::PgResult<Points> (*)(db::pg::Pool&, const Filter&);

// The lambda may hold references to the arguments because through_cache runs it before returning.
kv::Result<Stamped<Points>> chart(const AppState& state, std::string_view prefix, const Filter& filter, Fetch fetch,
                                  ChartFn fn) {
  return through_cache<Points>(state, analytics_cache_key(prefix, filter), fetch, Age::Any,
                               [&](db::pg::Pool& pool) { return fn(pool, filter); });
}

// The bundle's parts in the order of their fields; each fills its own field and answers when
// its value was computed.
using PartRun = kv::Result<core::TimePoint> (*)(const AppState&, const Filter&, Fetch, records::AnalyticsBundle&);

// The field is touched on success alone. Each part writes a different field of the bundle, so the
// threads of compute_parts need no lock around it.
template <class T>
kv::Result<core::TimePoint> fill(T& field, kv::Result<Stamped<T>> part) {
  if (!part) return std::unexpected(std::move(part).error());
  field = std::move(part->value);
  return part->written;
}

// The statement takes no filter; the filter only enters the key. Age::Today keeps yesterday's
// summary from being served even while its entry is live.
kv::Result<Stamped<records::SummaryStats>> summary_part(const AppState& state, const Filter& filter, Fetch fetch) {
  return through_cache<records::SummaryStats>(state, analytics_cache_key("analytics:summary", filter), fetch, Age::Today,
                                              [](db::pg::Pool& pool) { return q::summary_stats::get_summary_stats(pool); });
}

kv::Result<Stamped<std::vector<records::TimeSeriesPointV2>>> weekly_part(const AppState& state, const Filter& filter,
                                                                         const std::optional<std::string>& granularity,
                                                                         bool group_by_case_type, Fetch fetch) {
  // The key holds the granularity text as given, not the period read from it, so two spellings of
  // one period would have separate entries.
  auto key = analytics_cache_key_with_args("analytics:v2", filter, {granularity, group_by_case_type});
  auto period = q::filings_over_time::granularity_from(granularity);
  return through_cache<std::vector<records::TimeSeriesPointV2>>(state, key, fetch, Age::Any, [&](db::pg::Pool& pool) {
    return q::filings_over_time::get_filings_over_time_v2(pool, filter, period, group_by_case_type);
  });
}

// The limit is part of the key, so a list of 10 is never served to a caller asking for 20.
kv::Result<Stamped<Points>> top_charges_part(const AppState& state, const Filter& filter, std::int32_t limit, Fetch fetch) {
  return through_cache<Points>(state, analytics_cache_key_with_args("analytics:top_charges", filter, {limit}), fetch,
                               Age::Any, [&](db::pg::Pool& pool) { return q::top_charges::get_top_charges(pool, filter, limit); });
}

kv::Result<Stamped<Points>> top_plaintiffs_part(const AppState& state, const Filter& filter, std::int32_t limit,
                                                const std::optional<std::string>& case_type, Fetch fetch) {
  // A missing case type goes into the key too, which keeps the list over no particular type apart
  // from those for a given one.
  auto key = analytics_cache_key_with_args("analytics:top_plaintiffs", filter, {limit, case_type});
  return through_cache<Points>(state, key, fetch, Age::Any, [&](db::pg::Pool& pool) {
    return q::top_plaintiffs::get_top_plaintiffs(pool, filter, limit, case_type);
  });
}

// The position in this table is the part's number in kStartOrder and in the outcomes of
// compute_parts. kStartOrder must name each number once: 6 is top_plaintiffs, 0 summary, 5
// top_charges and so on. A number left out would leave its field empty without an error, and one
// named twice would let two threads write the same field. A lambda here must not capture, or it
// could not convert to PartRun.
constexpr std::array<PartRun, 8> kParts = {
    [](const AppState& s, const Filter& f, Fetch fetch, records::AnalyticsBundle& b) {
      return fill(b.summary, summary_part(s, f, fetch));
    },
    [](const AppState& s, const Filter& f, Fetch fetch, records::AnalyticsBundle& b) {
      return fill(b.by_type, chart(s, "analytics:by_type", f, fetch, q::filings_by_type::get_filings_by_type));
    },
    [](const AppState& s, const Filter& f, Fetch fetch, records::AnalyticsBundle& b) {
      return fill(b.by_county, chart(s, "analytics:by_county", f, fetch, q::filings_by_county::get_filings_by_county));
    },
    [](const AppState& s, const Filter& f, Fetch fetch, records::AnalyticsBundle& b) {
      return fill(b.by_court, chart(s, "analytics:by_court", f, fetch, q::filings_by_court::get_filings_by_court));
    },
    [](const AppState& s, const Filter& f, Fetch fetch, records::AnalyticsBundle& b) {
      // The same arguments to cached_filings_over_time_v2, "week" and true, lead to the same cache
      // entry.
      return fill(b.over_time, weekly_part(s, f, std::string("week"), true, fetch));
    },
    [](const AppState& s, const Filter& f, Fetch fetch, records::AnalyticsBundle& b) {
      // The 10 is part of the key, so this shares its entry with cached_top_charges for a limit of
      // 10.
      return fill(b.top_charges, top_charges_part(s, f, 10, fetch));
    },
    [](const AppState& s, const Filter& f, Fetch fetch, records::AnalyticsBundle& b) {
      return fill(b.top_plaintiffs, top_plaintiffs_part(s, f, 10, std::nullopt, fetch));
    },
    [](const AppState& s, const Filter& f, Fetch fetch, records::AnalyticsBundle& b) {
      return fill(b.case_status, chart(s, "analytics:case_status", f, fetch, q::case_status::get_case_status));
    },
};

// The order in which a miss starts the parts: the slowest statements first, so the last one
// to start is short and the miss costs about its slowest part.
constexpr std::array<std::size_t, 8> kStartOrder = {6, 0, 5, 4, 3, 2, 7, 1};

// The leads pool opens at most five connections (the pool's default). The parts of all
// bundles together borrow at most four of them, so another command always finds one; a part
// waits for its lane before it borrows a connection and never holds one while waiting.
constexpr std::ptrdiff_t kBundleLanes = 4;

// A local static is made once, on first use, even when several threads arrive together. There is
// one for the process, so bundles computed at the same time share the four lanes.
std::counting_semaphore<kBundleLanes>& bundle_lanes() {
  static std::counting_semaphore<kBundleLanes> lanes(kBundleLanes);
  return lanes;
}

// Gives the lane back on every way out, exceptions included. A copy would release a lane it never
// took, hence no copying.
struct Lane {
  Lane() { bundle_lanes().acquire(); }
  ~Lane() { bundle_lanes().release(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
};

// Runs the parts on up to kBundleLanes threads (the caller's among them). After a failure no
// further part starts; the answer is the failure of the first failed part in field order.
kv::Result<core::TimePoint> compute_parts(const AppState& state, const Filter& filter, Fetch fetch,
                                          records::AnalyticsBundle& bundle) {
  // A slot stays empty when its part never started. Each slot is written by the one thread that
  // took the part, and the slots are read after the helpers have ended.
  std::array<std::optional<kv::Result<core::TimePoint>>, kParts.size()> outcomes;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // fetch_add hands each position to one thread. Every worker that finds the list used up still
    // adds one, so the counter can pass the end: four workers and eight parts leave it at 12.
    for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < kStartOrder.size();) {
      const std::size_t part = kStartOrder[i];
      // Lives until the end of this round, so the lane covers the cache read, the statement and
      // the store of the part, and is free again before the next part is taken.
      Lane lane;
      outcomes[part] = kParts[part](state, filter, fetch, bundle);
      if (!*outcomes[part]) failed.store(true);
    }
  };
  {
    std::vector<std::future<void>> helpers;
    // Starts at 1 because the caller works too: three helpers and the caller make four.
    for (std::ptrdiff_t i = 1; i < kBundleLanes; ++i) {
      try {
        helpers.push_back(std::async(std::launch::async, work));
      } catch (const std::system_error&) {
        break;  // no thread to spare: the caller's thread does the rest
      }
    }
    work();
    // Waits for each helper and rethrows what it threw. Should work() itself throw, the futures of
    // std::async still wait in their destructors, so the helpers never outlive the locals they
    // refer to.
    for (auto& h : helpers) h.get();
  }
  std::optional<core::TimePoint> oldest;
  // Goes by field order, not by finishing time: if parts 6 and 5 both fail, the error of 5 is
  // returned even when 6 failed first. Empty slots are parts skipped after a failure.
  for (auto& outcome : outcomes) {
    if (!outcome) continue;
    if (!*outcome) return std::unexpected(std::move(*outcome).error());
    oldest = oldest ? std::min(*oldest, **outcome) : **outcome;
  }
  return oldest.value_or(std::chrono::system_clock::now());
}

}  // namespace

// With a lifetime of 4 hours, an expiry at 03:00 means the entry was written at 23:00 the day
// before, and that earlier day is the one compared. An expiry that does not parse gives false.
bool written_on_day(std::string_view expires_at, std::int64_t ttl_hours, std::string_view now_day) {
  auto expires = parse_utc(expires_at);
  return expires && core::day_key(*expires - std::chrono::hours(ttl_hours)) == now_day;
}

// The prefix must stay the same as in the matching part of kParts, or the chart and the dashboard
// would no longer share an entry. The same holds for the three functions below.
kv::Result<Points> cached_case_status(const AppState& state, const Filter& filter, Fetch fetch) {
  return value_of(chart(state, "analytics:case_status", filter, fetch, q::case_status::get_case_status));
}

kv::Result<Points> cached_filings_by_type(const AppState& state, const Filter& filter, Fetch fetch) {
  return value_of(chart(state, "analytics:by_type", filter, fetch, q::filings_by_type::get_filings_by_type));
}

kv::Result<Points> cached_filings_by_court(const AppState& state, const Filter& filter, Fetch fetch) {
  return value_of(chart(state, "analytics:by_court", filter, fetch, q::filings_by_court::get_filings_by_court));
}

kv::Result<Points> cached_filings_by_county(const AppState& state, const Filter& filter, Fetch fetch) {
  return value_of(chart(state, "analytics:by_county", filter, fetch, q::filings_by_county::get_filings_by_county));
}

kv::Result<Points> cached_top_charges(const AppState& state, const Filter& filter, std::int32_t limit, Fetch fetch) {
  return value_of(top_charges_part(state, filter, limit, fetch));
}

kv::Result<records::SummaryStats> cached_summary_stats(const AppState& state, const Filter& filter, Fetch fetch) {
  return value_of(summary_part(state, filter, fetch));
}

kv::Result<std::vector<records::TimeSeriesPointV2>> cached_filings_over_time_v2(
    const AppState& state, const Filter& filter, const std::optional<std::string>& granularity, bool group_by_case_type,
    Fetch fetch) {
  return value_of(weekly_part(state, filter, granularity, group_by_case_type, fetch));
}

// Offers no forced refresh: a live entry is always used. Its prefix differs from that of the v2
// series, whose points are of another type.
kv::Result<std::vector<records::TimeSeriesPoint>> cached_filings_over_time(const AppState& state, const Filter& filter) {
  return value_of(through_cache<std::vector<records::TimeSeriesPoint>>(
      state, analytics_cache_key("analytics:over_time", filter), Fetch::Cached, Age::Any,
      [&](db::pg::Pool& pool) { return q::filings_over_time::get_filings_over_time(pool, filter); }));
}

kv::Result<std::vector<std::string>> cached_case_types(const AppState& state, const Filter& filter) {
  return value_of(through_cache<std::vector<std::string>>(state, analytics_cache_key("analytics:case_types", filter),
                                                          Fetch::Cached, Age::Any, [&](db::pg::Pool& pool) {
                                                            return q::filings_over_time::get_case_types(pool, filter);
                                                          }));
}

kv::Result<Points> cached_top_plaintiffs(const AppState& state, const Filter& filter, std::int32_t limit,
                                         const std::optional<std::string>& case_type, Fetch fetch) {
  return value_of(top_plaintiffs_part(state, filter, limit, case_type, fetch));
}

// The bundle's own entry is tried first. With force, that read is skipped and each part is
// computed anew; without it, parts still in the cache are reused and only the missing ones reach
// the leads database.
kv::Result<records::AnalyticsBundle> dashboard_bundle(const AppState& state, const Filter& filter, bool force) {
  const auto key = analytics_cache_key("analytics:bundle", filter);
  if (!force) {
    // Today, because the bundle contains the summary, which is held to the same rule.
    if (auto hit = read_entry<records::AnalyticsBundle>(state, key, Age::Today)) {
      fmt::print("[analytics] Global bundle cache hit for key: {}\n", key);
      // Pushes the line out at once; stdout is usually buffered in blocks when it is not a
      // terminal.
      std::fflush(stdout);
      return std::move(hit->value);
    }
  }
  fmt::print("[analytics] Global bundle cache miss or force refresh for key: {}\n", key);
  std::fflush(stdout);
  records::AnalyticsBundle b;
  // Stamped with its oldest part, so "Last updated" never claims more than the parts hold.
  b.generated_at = core::rfc3339_utc(TRY(compute_parts(state, filter, force ? Fetch::Fresh : Fetch::Cached, b)));
  // Reached only when all parts succeeded, since TRY returns on a failure, so an incomplete bundle
  // is never cached. The result is ignored because a failed store does not spoil the answer.
  store(state, key, codec::dump(records::encode(b)));
  return b;
}

}  // namespace analytics
