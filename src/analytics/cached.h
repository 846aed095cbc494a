// The analytics queries through the shared result cache (tenant "global", query type
// "analytics", 8760 hours): a live entry that reads back is the answer; otherwise the statement
// runs on the leads pool and its result is stored. Expiry and write times are on the
// application database's clock: a summary (and a bundle) is served only when it was written on
// that clock's current UTC day. `Fetch::Fresh` skips the read and overwrites the entry.
// Errors are the PostgreSQL client's texts. No locks; safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "core/result.h"
#include "records/analytics.h"

namespace analytics {

enum class Fetch { Cached, Fresh };

inline constexpr std::int64_t kCacheHours = 8760;

using Points = std::vector<records::ChartDataPoint>;
using Filter = records::AnalyticsFilterRequest;

kv::Result<Points> cached_case_status(const AppState& state, const Filter& filter, Fetch fetch = Fetch::Cached);
kv::Result<Points> cached_filings_by_type(const AppState& state, const Filter& filter, Fetch fetch = Fetch::Cached);
kv::Result<Points> cached_filings_by_court(const AppState& state, const Filter& filter, Fetch fetch = Fetch::Cached);
kv::Result<Points> cached_filings_by_county(const AppState& state, const Filter& filter, Fetch fetch = Fetch::Cached);
kv::Result<Points> cached_top_charges(const AppState& state, const Filter& filter, std::int32_t limit,
                                      Fetch fetch = Fetch::Cached);
kv::Result<records::SummaryStats> cached_summary_stats(const AppState& state, const Filter& filter,
                                                       Fetch fetch = Fetch::Cached);
kv::Result<std::vector<records::TimeSeriesPointV2>> cached_filings_over_time_v2(
    const AppState& state, const Filter& filter, const std::optional<std::string>& granularity, bool group_by_case_type,
    Fetch fetch = Fetch::Cached);
kv::Result<std::vector<records::TimeSeriesPoint>> cached_filings_over_time(const AppState& state, const Filter& filter);
kv::Result<std::vector<std::string>> cached_case_types(const AppState& state, const Filter& filter);
kv::Result<Points> cached_top_plaintiffs(const AppState& state, const Filter& filter, std::int32_t limit,
                                         const std::optional<std::string>& case_type, Fetch fetch = Fetch::Cached);

// The eight parts under the bundle's own entry; `force` skips the bundle read and refreshes
// every part. On a miss the parts run side by side, each through its own entry, on at most
// four leads connections shared by all bundles; the bundle is stamped with the time its
// oldest part was computed. Prints the hit or miss line with the key.
kv::Result<records::AnalyticsBundle> dashboard_bundle(const AppState& state, const Filter& filter, bool force);

// Whether an entry expiring at `expires_at` (RFC 3339 UTC) was written, `ttl_hours` earlier, on
// the UTC day of `now_day` ("%Y-%m-%d").
bool written_on_day(std::string_view expires_at, std::int64_t ttl_hours, std::string_view now_day);

}  // namespace analytics
