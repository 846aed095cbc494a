// A parallel enrichment run of 200 claimed leads through the dispatcher against the stand-in
// web function, answering in 10 ms and then in 2 s: the achieved request rate against the goal
// of 0.98 × min(2, 3 / latency) per second, the most requests open at once (never above 3)
// and the process CPU time per lead (back end and stand-in together).
//   KV_BENCH_ENRICH_LEADS  leads per run (default 200)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/session.h"
#include "bench_util.h"
#include "codec/json.h"
#include "commands/enrichment.h"
#include "commands/validation.h"
#include "core/uuid.h"
#include "shell/dispatcher.h"
#include "support/pg_server.h"
#include "support/web_function.h"

namespace {


// Sends setup SQL directly to the database at `url`, prints any error, and reports success to
// callers that want to stop.
bool run_sql(const std::string& url, const std::string& sql) {
  auto r = test_support::PgServer::exec(url, sql);
  if (!r) std::fprintf(stderr, "setup failed: %s\n", r.error().text.c_str());
  return bool(r);
}

// User plus system time of all threads of this process since it started, in seconds: 1 s and
// 250,000 µs give 1.25. Only the difference between two readings is meaningful.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  const int n = std::getenv("KV_BENCH_ENRICH_LEADS") ? std::atoi(std::getenv("KV_BENCH_ENRICH_LEADS")) : 200;
  auto& pg = test_support::PgServer::get();
  if (!pg.available()) {
    std::fprintf(stderr, "PostgreSQL: %s\n", pg.start_error().c_str());
    return 1;
  }
  const std::string leads_url = pg.create_database("enrichment_bench_leads");
  // Two runs each claim n leads of their own, so at least 2n are needed; n = 200 gives 410 leads,
  // of which 1 to 400 are used. The catalogue is built without its indexes. The extra SQL fills in
  // missing names only, as coalesce keeps those present, so every person has a given name and a
  // surname.
  if (!bench::seed_catalogue(leads_url, 2 * n + 10, false,
                             "UPDATE persons SET given_name = coalesce(given_name, 'Dee'), surname = coalesce(surname, 'Fendant');"))
    return 1;
  const std::string app_url = pg.create_database("enrichment_bench_app");
  auto app_db = db::app_db::init_app_database(app_url);
  auto leads_db = db::leads_db::LeadsDatabase::connect(leads_url);
  if (!app_db || !leads_db) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  const std::string tenant = core::random_uuid(), user = core::random_uuid();
  // The mapping's 'sub-' plus user id must equal the subject put in the session below, which is
  // how the signed-in user is tied to this row.
  run_sql(app_url, fmt::format("INSERT INTO tenants (id, name) VALUES ('{0}', 'Bench');"
                               "INSERT INTO users (id, tenant_id, email, first_name, last_name) "
                               "VALUES ('{1}', '{0}', '{1}@bench.test', 'B', 'Ench');"
                               "INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id) "
                               "VALUES ('sub-{1}', 'user', '{1}');",
                               tenant, user));
  {
    auth::AuthSession s;
    s.access_token = "bench";
    s.claims.sub = "sub-" + user;
    auth::SessionSlot::instance().store(std::move(s));
  }
  shell::App app(8);
  shell::Dispatcher d(app);
  auto state = std::make_shared<AppState>();
  state->app_db = *app_db;
  state->leads_db = *leads_db;
  app.manage(state);
  commands::register_enrichment_commands(d);
  commands::register_validation_commands(d);
  ::setenv("ENRICHMENT_API_KEY", "bench-key", 1);

  struct Case {
    const char* name;
    std::chrono::milliseconds latency;
  } cases[] = {{"10 ms answers", std::chrono::milliseconds(10)}, {"2 s answers", std::chrono::milliseconds(2000)}};
  // Moves on by n after each case, so the first run claims leads 1 to 200 and the second 201 to
  // 400, and no lead is claimed twice.
  int offset = 0;
  for (const auto& c : cases) {
    // Fresh claims of leads that have a defendant, none enriched.
    std::vector<std::string> ids;
    // The ids are made here and not by the database because both the inserts and the command's
    // argument need them.
    for (int i = 0; i < n; ++i) ids.push_back(core::random_uuid());
    std::string sql;
    for (int i = 0; i < n; ++i)
      sql += fmt::format("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) "
                         "VALUES ('{}', '{}', '{}', {}, 'D-{}');",
                         ids[static_cast<std::size_t>(i)], tenant, user, offset + i + 1, offset + i + 1);
    offset += n;
    run_sql(app_url, sql);
    test_support::WebFunction fn(test_support::WebFunction::Kind::Enrichment);
    auto reply = test_support::WebFunction::success_reply(test_support::WebFunction::Kind::Enrichment);
    reply.delay = c.latency;
    fn.set_default(reply);
    ::setenv("ENRICHMENT_API_URL", fn.url().c_str(), 1);

    codec::Json args = codec::Json::object();
    args["claimedLeadIds"] = ids;
    // CPU time is read just outside the wall-clock readings on both sides, so it covers the whole
    // call, along with the small cost of serialising the arguments.
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = d.call("enrich_leads_parallel", codec::dump(args));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    if (!r.ok) {
      std::fprintf(stderr, "run failed: %s\n", r.body.c_str());
      return 1;
    }
    auto arrivals = fn.arrivals();
    // The rate is taken from first to last arrival, which leaves out the start of the run and the
    // wait for the final answers. With fewer than two arrivals the span is 0.
    const double span = arrivals.size() > 1
                            ? std::chrono::duration<double>(arrivals.back().at - arrivals.front().at).count()
                            : 0;
    // 200 arrivals enclose 199 intervals, so a span of 99.5 s gives 2.0 per second. A zero span
    // gives rate 0, which avoids the division and prints as MISSED.
    const double rate = span > 0 ? static_cast<double>(arrivals.size() - 1) / span : 0;
    const double latency = std::chrono::duration<double>(c.latency).count();
    const double goal = 0.98 * std::min(2.0, 3.0 / latency);
    // The CPU figure is divided by the leads asked for, n, not by the requests that arrived.
    std::printf("%-14s %zu requests in %.1f s: %.3f req/s (goal >= %.3f: %s), open at most %zu, "
                "CPU %.2f ms per lead; reply %s\n",
                c.name, arrivals.size(), wall, rate, goal, rate >= goal ? "met" : "MISSED", fn.max_open(),
                cpu * 1000 / n, r.body.c_str());
  }
  return 0;
}
