// The analytics commands and the dashboard bundle on a one-million-lead synthetic catalogue,
// through the dispatcher, cache miss and cache hit, side by side with the same statement
// functions run directly on a leads pool. Prints median and p95 and the ratio of the medians.
// The bundle's statement column is its eight statements one after another; its miss runs them
// side by side. Goals: a hit under 20 ms, each single miss within 1.2x of its statement, the
// bundle miss under 1.5 s over the whole catalogue and under 500 ms over last month.
//   KV_BENCH_LEADS      catalogue size to generate (default 1000000)
//   KV_BENCH_LEADS_URL  an already seeded catalogue to use instead (nothing is generated)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "bench_util.h"
#include "codec/json.h"
#include "commands/analytics.h"
#include "db/queries/analytics/case_status.h"
#include "db/queries/analytics/filings_by_county.h"
#include "db/queries/analytics/filings_by_court.h"
#include "db/queries/analytics/filings_by_type.h"
#include "db/queries/analytics/filings_over_time.h"
#include "db/queries/analytics/summary_stats.h"
#include "db/queries/analytics/top_charges.h"
#include "db/queries/analytics/top_plaintiffs.h"
#include "shell/dispatcher.h"
#include "support/pg_server.h"

using Clock = std::chrono::steady_clock;

namespace {

using bench::Stats;
using bench::stats;
using bench::time_ms;

constexpr int kRuns = 7;

template <class R>
void check(const R& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s failed: %s\n", what, r.error().message.c_str());
}

}  // namespace

int main() {
  auto& pg = test_support::PgServer::get();
  if (!pg.available()) {
    std::fprintf(stderr, "no PostgreSQL: %s\n", pg.start_error().c_str());
    return 1;
  }
  const std::string url = bench::bench_catalogue(pg, "analytics_bench", 1000000);
  if (url.empty()) return 1;
  auto leads = db::leads_db::LeadsDatabase::connect(url);
  if (!leads) {
    std::fprintf(stderr, "%s: %s\n", leads.error().top.c_str(), leads.error().detail.c_str());
    return 1;
  }
  auto app_db = db::app_db::init_app_database(pg.create_database("analytics_bench_app"));
  if (!app_db) {
    std::fprintf(stderr, "%s\n", app_db.error().text().c_str());
    return 1;
  }
  shell::App app(4);
  shell::Dispatcher dispatcher(app);
  commands::register_analytics_commands(dispatcher);
  auto state = std::make_shared<AppState>();
  state->leads_db = *leads;
  state->app_db = *app_db;
  app.manage(state);
  auto& pool = *state->leads_db.pool;
  auto clear_cache = [&] { (void)state->app_db.pool->exec("DELETE FROM query_cache"); };

  // The screen's default range (the previous calendar month) and the whole catalogue.
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  const year_month_day prev_first{today.year() / today.month() / 1 - months(1)};
  const year_month_day prev_last{sys_days(today.year() / today.month() / 1) - days(1)};
  auto day_text = [](const year_month_day& d) {
    return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  };
  struct Case {
    std::string name, json;
  } filters[] = {
      {"last month", fmt::format(R"({{"date_from":"{}","date_to":"{}"}})", day_text(prev_first), day_text(prev_last))},
      {"all", "{}"},
  };

  namespace q = db::queries::analytics;
  fmt::print("\n{:<44} {:>11} {:>11} {:>11} {:>11} {:>7}\n", "case", "cmd med", "cmd p95", "stmt med", "stmt p95", "ratio");
  for (const auto& f : filters) {
    auto filter = codec::decode<records::AnalyticsFilterArg>(*codec::parse_args(f.json))->filter;
    const std::string args = R"({"filters":)" + f.json + "}";
    struct Command {
      std::string command, extra;
      std::function<void()> direct;
    } commands[] = {
        {"analytics_get_case_status", "", [&] { check(q::case_status::get_case_status(pool, filter), "case status"); }},
        {"analytics_get_filings_by_type", "", [&] { check(q::filings_by_type::get_filings_by_type(pool, filter), "by type"); }},
        {"analytics_get_filings_by_court", "", [&] { check(q::filings_by_court::get_filings_by_court(pool, filter), "by court"); }},
        {"analytics_get_filings_by_county", "", [&] { check(q::filings_by_county::get_filings_by_county(pool, filter), "by county"); }},
        {"analytics_get_top_charges", "", [&] { check(q::top_charges::get_top_charges(pool, filter, 10), "top charges"); }},
        {"analytics_get_summary", "", [&] { check(q::summary_stats::get_summary_stats(pool), "summary"); }},
        {"analytics_get_filings_over_time", "", [&] { check(q::filings_over_time::get_filings_over_time(pool, filter), "monthly"); }},
        {"analytics_get_filings_over_time_v2", R"(,"granularity":"week","groupByCaseType":true)", [&] {
           check(q::filings_over_time::get_filings_over_time_v2(pool, filter, q::filings_over_time::Granularity::Week, true), "v2");
         }},
        {"analytics_get_case_types", "", [&] { check(q::filings_over_time::get_case_types(pool, filter), "case types"); }},
        {"analytics_get_top_plaintiffs", "", [&] { check(q::top_plaintiffs::get_top_plaintiffs(pool, filter, 10, std::nullopt), "plaintiffs"); }},
    };
    std::function<void()> bundle_direct = [&] {
      for (int i : {5, 1, 3, 2, 7, 4, 9, 0}) commands[i].direct();
    };
    auto row = [](const std::string& name, Stats cmd, Stats direct) {
      fmt::print("{:<44} {:>8.2f} ms {:>8.2f} ms {:>8.2f} ms {:>8.2f} ms {:>6.2f}x\n", name, cmd.median, cmd.p95,
                 direct.median, direct.p95, direct.median > 0 ? cmd.median / direct.median : 0.0);
      std::fflush(stdout);
    };
    auto run = [&](const std::string& command, const std::string& body, const std::function<void()>& direct) {
      std::vector<double> miss, hit, raw;
      direct();  // warm the catalogue's pages
      for (int i = 0; i < kRuns; ++i) {
        clear_cache();
        miss.push_back(time_ms([&] {
          auto r = dispatcher.call(command, body);
          if (!r.ok) std::fprintf(stderr, "%s failed: %s\n", command.c_str(), r.body.substr(0, 200).c_str());
        }));
        hit.push_back(time_ms([&] { dispatcher.call(command, body); }));
        raw.push_back(time_ms(direct));
      }
      row(command.substr(command.find('_') + 1) + " " + f.name + " miss", stats(miss), stats(raw));
      row(command.substr(command.find('_') + 1) + " " + f.name + " hit", stats(hit), {});
    };
    for (const auto& c : commands) run(c.command, R"({"filters":)" + f.json + c.extra + "}", c.direct);
    // The bundle's log lines are silenced while it is timed.
    std::fflush(stdout);
    const int saved = dup(1);
    std::FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    std::vector<double> miss, hit, raw;
    for (int i = 0; i < kRuns; ++i) {
      clear_cache();
      miss.push_back(time_ms([&] { dispatcher.call("analytics_get_dashboard_bundle", args); }));
      hit.push_back(time_ms([&] { dispatcher.call("analytics_get_dashboard_bundle", args); }));
      raw.push_back(time_ms(bundle_direct));
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(null);
    row("dashboard_bundle " + f.name + " miss", stats(miss), stats(raw));
    row("dashboard_bundle " + f.name + " hit", stats(hit), {});
  }
  return 0;
}
