// The catalogue commands on a one-million-lead synthetic catalogue, through the real loopback
// host, side by side with the same statements sent directly with libpq. Prints median and p95
// of each and the ratio of the medians. Goals: at most 1.2x the raw statements; a cache-hit page
// under 20 ms; a miss under 300 ms for the county, case type and filing-date filters.
//   KV_BENCH_LEADS      catalogue size to generate (default 1000000)
//   KV_BENCH_LEADS_URL  an already seeded catalogue to use instead (nothing is generated)
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "bench_util.h"
#include "codec/json.h"
#include "commands/leads.h"
#include "core/sql_text.h"
#include "db/leads_db/filter_sql.h"
#include "db/leads_db/leads.h"
#include "shell/dispatcher.h"
#include "shell/host.h"
#include "support/host_client.h"
#include "support/pg_server.h"

using Clock = std::chrono::steady_clock;

namespace {

using bench::Stats;
using bench::stats;
using bench::time_ms;

// Every filter case takes this many rounds, and each round yields one sample for all four of its
// series: miss, hit and the two raw counterparts. The lead details loop below runs three times as
// many, and the filter options loop has its own fixed count of 10.
constexpr int kRuns = 30;

// A direct libpq connection running text-parameter statements, as the pool does.
struct Raw {
  PGconn* c = nullptr;
  explicit Raw(const std::string& url) : c(PQconnectdb(url.c_str())) {}
  ~Raw() { PQfinish(c); }
  // The value array holds pointers into params, so params must stay alive and unchanged until
  // PQexecParams returns, which it does only once the statement has finished. No parameter types
  // are passed, so the server infers them; that is why the id statements below spell out
  // $1::bigint.
  void run(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    // Only a row-returning statement gives PGRES_TUPLES_OK. Anything else is reported on stderr
    // and the run goes on, so stderr has to be empty for the printed table to mean anything.
    if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "raw statement failed: %s\n", PQerrorMessage(c));
    // The caller owns the result whether or not the statement succeeded, so it is released on both
    // paths.
    PQclear(r);
  }
};

// One line of the table: the same work timed through the host and as direct statements, so the two
// sides must cover equal work for the ratio to be meaningful.
struct Row {
  std::string name;
  Stats host, raw;
};

// The ratio is host median over raw median: 12 ms against 10 ms prints 1.20x. A raw median of zero
// prints 0.00x instead of dividing by zero.
void print(const std::vector<Row>& rows) {
  fmt::print("\n{:<34} {:>11} {:>11} {:>11} {:>11} {:>7}\n", "case", "host med", "host p95", "raw med", "raw p95", "ratio");
  for (const auto& r : rows)
    fmt::print("{:<34} {:>8.2f} ms {:>8.2f} ms {:>8.2f} ms {:>8.2f} ms {:>6.2f}x\n", r.name, r.host.median, r.host.p95,
               r.raw.median, r.raw.p95, r.raw.median > 0 ? r.host.median / r.raw.median : 0.0);
}

}  // namespace

int main() {
  auto& pg = test_support::PgServer::get();
  // A local server is needed only when the catalogue has to be generated; with KV_BENCH_LEADS_URL
  // set, its absence does not stop the run.
  if (!std::getenv("KV_BENCH_LEADS_URL") && !pg.available()) {
    std::fprintf(stderr, "no PostgreSQL: %s\n", pg.start_error().c_str());
    return 1;
  }
  const std::string url = bench::bench_catalogue(pg, "leads_bench", 1000000);
  if (url.empty()) return 1;

  shell::App app(8);
  shell::Dispatcher dispatcher(app);
  commands::register_leads_commands(dispatcher);
  auto leads_db = db::leads_db::LeadsDatabase::connect(url);
  if (!leads_db) {
    std::fprintf(stderr, "%s: %s\n", leads_db.error().top.c_str(), leads_db.error().detail.c_str());
    return 1;
  }
  // The shared pointer is kept here as well as handed to the app, because the filter loop replaces
  // the count cache inside this same state while the host is running.
  auto state = std::make_shared<AppState>();
  state->leads_db = *leads_db;
  app.manage(state);
  auto host = shell::Host::start(dispatcher, app, {0, "bench"});
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().text.c_str());
    return 1;
  }
  test_support::HostClient client((*host)->port(), "bench");
  // Two connections, because a libpq connection runs one statement at a time and the raw miss
  // below runs its count and its page at once.
  Raw raw_a(url), raw_b(url);

  auto call = [&](const std::string& command, const std::string& body) {
    auto r = client.call(command, body);
    // A failed call is printed with at most 200 bytes of its reply and does not stop the run; its
    // time still enters the samples.
    if (r.status != 200) std::fprintf(stderr, "%s failed: %d %s\n", command.c_str(), r.status, r.body.substr(0, 200).c_str());
  };

  // The json text serves both sides: it is decoded to build the raw WHERE clause and pasted
  // unchanged into the request body, so host and raw statements filter alike.
  struct FilterCase {
    std::string name, json;
  } filters[] = {
      {"none", "{}"},
      {"county", R"({"counties":["Philadelphia"]})"},
      {"case type", R"({"case_types":["Criminal"]})"},
      {"filing-date range", R"({"filing_date_from":"2025-01-01","filing_date_to":"2025-03-31"})"},
      {"name search", R"({"defendant_name":"smith"})"},
  };

  std::vector<Row> rows;
  for (const auto& f : filters) {
    auto filter = *codec::decode<records::LeadFilter>(*codec::parse_args(f.json));
    auto where = db::leads_db::build_lead_filter_where(filter);
    // LIMIT and OFFSET are numbered after the filter's own parameters. With two filter parameters
    // they become $3 and $4, matching the order in which "50" and "0" are appended to page_params.
    const auto n = where.params.size();
    std::string page_sql = core::convert_placeholders(std::string(db::leads_db::kLeadSelect) + " " + where.where_sql +
                                                      " ORDER BY l.filing_date DESC, l.id DESC LIMIT $" +
                                                      std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2));
    // Both joins to persons stay in the count so that the aliases l, d and p are in scope for the
    // filter text. It takes where.params alone, since it has no limit or offset.
    std::string count_sql = core::convert_placeholders(
        "SELECT COUNT(*) FROM leads l LEFT JOIN persons d ON l.defendant_id = d.id LEFT JOIN persons p ON "
        "l.plaintiff_id = p.id " +
        where.where_sql);
    // A copy, because the count statement still needs the filter parameters without the two paging
    // values.
    auto page_params = where.params;
    page_params.push_back("50");
    page_params.push_back("0");
    std::string body = R"({"filter":)" + f.json + R"(,"limit":50,"offset":0})";

    std::vector<double> miss, hit, raw_miss, raw_hit;
    for (int i = 0; i < kRuns; ++i) {
      // A fresh cache makes the next call the miss and the identical call after it the hit. The
      // order of these lines is what separates the two series, and the reset has to come in every
      // round.
      state->leads_db.count_cache = std::make_shared<db::leads_db::LeadCountCache>();  // between calls only
      miss.push_back(time_ms([&] { call("get_leads", body); }));
      hit.push_back(time_ms([&] { call("get_leads", body); }));
      // The count runs on its own thread over raw_a while the page runs on raw_b, so the sample is
      // close to the slower of the two, not their sum. Waiting on the future inside the lambda
      // keeps the count within the measured time.
      raw_miss.push_back(time_ms([&] {
        auto count = std::async(std::launch::async, [&] { raw_a.run(count_sql, where.params); });
        raw_b.run(page_sql, page_params);
        count.get();
      }));
      // With a cached count only the page has to be fetched, so the raw side of a hit is the page
      // statement alone.
      raw_hit.push_back(time_ms([&] { raw_b.run(page_sql, page_params); }));
    }
    rows.push_back({"get_leads " + f.name + " (miss)", stats(miss), stats(raw_miss)});
    rows.push_back({"get_leads " + f.name + " (hit)", stats(hit), stats(raw_hit)});
  }

  // Details of leads spread over the catalogue.
  {
    std::vector<double> host_ms, raw_ms, lists_host, lists_raw;
    const std::string lead_sql = std::string(db::leads_db::kLeadSelect) + " WHERE l.id = $1::bigint";
    const std::string charges_sql =
        "SELECT lc.id, lc.lead_id, lc.sequence_number, s.full_code, lc.grade, s.description, lc.offense_date, "
        "lc.disposition, lc.disposition_date, lc.is_lead_charge, s.severity_rank, s.is_felony FROM lead_charges lc "
        "LEFT JOIN statutes s ON lc.statute_id = s.id WHERE lc.lead_id = $1::bigint ORDER BY lc.sequence_number";
    const std::string events_sql =
        "SELECT id, lead_id, event_type, event_date, event_time, location, judge_name, status FROM calendar_events "
        "WHERE lead_id = $1::bigint ORDER BY event_date DESC";
    const std::string docket_sql =
        "SELECT id, lead_id, filed_date, entry_text, filer, applies_to FROM docket_entries WHERE lead_id = $1::bigint "
        "ORDER BY filed_date DESC";
    for (int i = 0; i < kRuns * 3; ++i) {
      // The step of 7919 spreads the ids without repeating one: i = 0 gives 14, i = 1 gives 7933
      // and the last round, i = 89, gives 704805. The modulus caps ids at 900000, so a smaller
      // catalogue would leave some of them without a lead.
      std::string id = std::to_string(1 + (i * 7919 + 13) % 900000);
      std::string body = R"({"leadId":)" + id + "}";
      host_ms.push_back(time_ms([&] { call("get_lead_details", body); }));
      raw_ms.push_back(time_ms([&] { raw_a.run(lead_sql, {id}); }));
      // The three calls run one after another and count as one sample; the raw side sends its
      // three statements in the same order over a single connection.
      lists_host.push_back(time_ms([&] {
        call("get_lead_charges", body);
        call("get_lead_events", body);
        call("get_docket_entries", body);
      }));
      lists_raw.push_back(time_ms([&] {
        raw_a.run(charges_sql, {id});
        raw_a.run(events_sql, {id});
        raw_a.run(docket_sql, {id});
      }));
    }
    rows.push_back({"get_lead_details", stats(host_ms), stats(raw_ms)});
    rows.push_back({"charges + events + docket", stats(lists_host), stats(lists_raw)});
  }

  {
    std::vector<double> host_ms, raw_ms;
    // Each LIMIT sits inside its own subquery so that it caps one kind of option; written after
    // the last branch it would cap the whole union. Courts drop empty strings as well as nulls.
    const std::string sql =
        "SELECT 'county' as type, county as value FROM (SELECT DISTINCT county FROM leads WHERE county IS NOT NULL LIMIT 100) AS v "
        "UNION ALL SELECT 'case_type', case_type FROM (SELECT DISTINCT case_type FROM leads WHERE case_type IS NOT NULL LIMIT 20) AS v "
        "UNION ALL SELECT 'case_status', case_status FROM (SELECT DISTINCT case_status FROM leads WHERE case_status IS NOT NULL LIMIT 20) AS v "
        "UNION ALL SELECT 'grade', grade FROM (SELECT DISTINCT grade FROM lead_charges WHERE grade IS NOT NULL LIMIT 30) AS v "
        "UNION ALL SELECT 'court', court_office FROM (SELECT DISTINCT court_office FROM leads WHERE court_office IS NOT NULL AND court_office != '' LIMIT 200) AS v";
    for (int i = 0; i < 10; ++i) {
      host_ms.push_back(time_ms([&] { call("get_filter_options", "{}"); }));
      raw_ms.push_back(time_ms([&] { raw_a.run(sql, {}); }));
    }
    rows.push_back({"get_filter_options", stats(host_ms), stats(raw_ms)});
  }

  print(rows);
  return 0;
}
