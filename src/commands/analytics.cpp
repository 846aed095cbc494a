/*
 * Answers chart and dashboard requests by handing them to the analytics layer. Each handler takes
 * the application state, decodes its arguments, makes one analytics call and encodes the result,
 * and a failure at any step ends the command with that error. The handlers hold no state of their
 * own; what they add is the defaults for omitted arguments.
 */
#include "commands/analytics.h"

#include "analytics/cached.h"
#include "analytics/dashboard_stats.h"
#include "app/app_state.h"
#include "commands/common.h"
#include "records/claimed.h"
#include "records/encode.h"

namespace commands {
namespace {

using analytics::Fetch;
using analytics::Filter;
using codec::Json;

// Unwraps the decoded argument to the plain Filter the analytics calls take, so an argument that
// does not decode stops the command before any figures are fetched.
kv::Result<Filter> filters_arg(shell::Invocation& in) { return TRY(in.arg<records::AnalyticsFilterArg>("filters")).filter; }

// The cached function is a template argument, not a captured value, because guarded_read takes a
// plain function pointer. It must accept state, filter and Fetch, and yield a list; calls with
// other parameters have their own handlers below.
template <auto Cached>
kv::Result<Json> chart_command(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(filters_arg(in));
  return records::encode_list(TRY(Cached(*state, filter, Fetch::Cached)));
}

kv::Result<Json> get_top_charges(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(filters_arg(in));
  auto limit = TRY(in.arg<std::optional<std::int32_t>>("limit"));
  // An omitted limit becomes 10; a given one is passed on unchanged.
  return records::encode_list(TRY(analytics::cached_top_charges(*state, filter, limit.value_or(10))));
}

kv::Result<Json> get_summary(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(filters_arg(in));
  return records::encode(TRY(analytics::cached_summary_stats(*state, filter)));
}

kv::Result<Json> get_filings_over_time(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(filters_arg(in));
  return records::encode_list(TRY(analytics::cached_filings_over_time(*state, filter)));
}

kv::Result<Json> get_filings_over_time_v2(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(filters_arg(in));
  auto granularity = TRY(in.arg<std::optional<std::string>>("granularity"));
  auto group = TRY(in.arg<std::optional<bool>>("groupByCaseType"));
  // Granularity stays optional down to the analytics call, which decides what its absence means,
  // while an omitted groupByCaseType is settled here as false.
  return records::encode_list(
      TRY(analytics::cached_filings_over_time_v2(*state, filter, granularity, group.value_or(false))));
}

kv::Result<Json> get_case_types(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(filters_arg(in));
  // The result converts to Json directly, with no record encoder in between.
  return Json(TRY(analytics::cached_case_types(*state, filter)));
}

kv::Result<Json> get_top_plaintiffs(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(filters_arg(in));
  auto limit = TRY(in.arg<std::optional<std::int32_t>>("limit"));
  auto case_type = TRY(in.arg<std::optional<std::string>>("caseType"));
  // The optional caseType travels beside the filter and is not merged into it.
  return records::encode_list(TRY(analytics::cached_top_plaintiffs(*state, filter, limit.value_or(10), case_type)));
}

kv::Result<Json> get_dashboard_bundle(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(filters_arg(in));
  auto force = TRY(in.arg<std::optional<bool>>("forceRefresh"));
  // An omitted forceRefresh counts as false, so a refresh is forced only on request.
  return records::encode(TRY(analytics::dashboard_bundle(*state, filter, force.value_or(false))));
}

kv::Result<Json> get_dashboard_stats(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  // No filter is read here: the figures depend on the state alone.
  return records::encode(TRY(analytics::dashboard_stats(*state)));
}

}  // namespace

// The strings are the names callers invoke, so renaming one breaks its callers. All handlers only
// read, hence guarded_read: an answer whose session or tenant changed while it was computed is
// withheld.
void register_analytics_commands(shell::Dispatcher& d) {
  d.add("analytics_get_case_status", shell::Mode::Task, guarded_read(chart_command<analytics::cached_case_status>));
  d.add("analytics_get_filings_by_type", shell::Mode::Task, guarded_read(chart_command<analytics::cached_filings_by_type>));
  d.add("analytics_get_filings_by_court", shell::Mode::Task, guarded_read(chart_command<analytics::cached_filings_by_court>));
  d.add("analytics_get_filings_by_county", shell::Mode::Task, guarded_read(chart_command<analytics::cached_filings_by_county>));
  d.add("analytics_get_top_charges", shell::Mode::Task, guarded_read(get_top_charges));
  d.add("analytics_get_summary", shell::Mode::Task, guarded_read(get_summary));
  d.add("analytics_get_filings_over_time", shell::Mode::Task, guarded_read(get_filings_over_time));
  d.add("analytics_get_filings_over_time_v2", shell::Mode::Task, guarded_read(get_filings_over_time_v2));
  d.add("analytics_get_case_types", shell::Mode::Task, guarded_read(get_case_types));
  d.add("analytics_get_top_plaintiffs", shell::Mode::Task, guarded_read(get_top_plaintiffs));
  d.add("analytics_get_dashboard_bundle", shell::Mode::Task, guarded_read(get_dashboard_bundle));
  d.add("get_dashboard_stats", shell::Mode::Task, guarded_read(get_dashboard_stats));
}

}  // namespace commands
