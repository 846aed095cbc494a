// The pipeline commands through the dispatcher on a synthetic catalogue: claiming 1,000 leads
// in batches of 5 as the front end does, then a 100-row claimed-lead page with its leads (and
// the count and filing-date route) on a tenant holding 100,000 claims. Prints medians.
// Goal: a page under 50 ms.
//   KV_BENCH_CLAIMS  claims of the big tenant (default 100000)
#include <algorithm>
#include <chrono>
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
#include "auth/session.h"
#include "bench_util.h"
#include "codec/json.h"
#include "commands/claimed_leads.h"
#include "core/uuid.h"
#include "db/app_db/mod.h"
#include "shell/dispatcher.h"
#include "support/pg_server.h"

using Clock = std::chrono::steady_clock;

namespace {

using bench::time_ms;
using bench::median;

// Runs setup SQL straight on the database at `url`, past the dispatcher, so it never enters a
// measured time. It prints the error itself, which lets callers drop the result.
bool run(const std::string& url, const std::string& sql) {
  auto r = test_support::PgServer::exec(url, sql);
  if (!r) std::fprintf(stderr, "setup failed: %s\n", r.error().text.c_str());
  return bool(r);
}

}  // namespace

int main() {
  // An unset variable gives 100,000 claims; text that is not a number reads as 0, and the big
  // tenant then holds no claims.
  const int claims = std::getenv("KV_BENCH_CLAIMS") ? std::atoi(std::getenv("KV_BENCH_CLAIMS")) : 100'000;
  auto& pg = test_support::PgServer::get();
  if (!pg.available()) {
    std::fprintf(stderr, "PostgreSQL: %s\n", pg.start_error().c_str());
    return 1;
  }
  // Claims point at leads by id from 1 up, so the catalogue must hold at least `claims` leads. The
  // extra 2,000 keep ids 1 to 1000 present for the claiming part even when KV_BENCH_CLAIMS is very
  // small.
  const int scale = claims + 2'000;
  std::string leads_url = pg.create_database("claimed_bench_leads");
  std::printf("generating a catalogue of %d leads...\n", scale);
  if (!bench::seed_catalogue(leads_url, scale, true, "ANALYZE;")) return 1;
  std::string app_url = pg.create_database("claimed_bench_app");
  auto app_db = db::app_db::init_app_database(app_url);
  auto leads_db = db::leads_db::LeadsDatabase::connect(leads_url);
  if (!app_db || !leads_db) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }

  // Creates a tenant with one user and returns both ids. The mapping row ties the subject 'sub-'
  // plus the user id to that user, and sign_in builds the same subject, so the two formats must
  // change together. The user id also serves as the mail name, which keeps addresses distinct
  // between members.
  auto make_member = [&](const std::string& name) {
    std::string tenant = core::random_uuid(), user = core::random_uuid();
    run(app_url, fmt::format("INSERT INTO tenants (id, name) VALUES ('{0}', '{2}');"
                             "INSERT INTO users (id, tenant_id, email, first_name, last_name) "
                             "VALUES ('{1}', '{0}', '{1}@bench.test', 'B', 'Ench');"
                             "INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id) VALUES ('sub-{1}', 'user', '{1}');",
                             tenant, user, name));
    return std::pair{tenant, user};
  };
  // Replaces the session in the process-wide slot, holding its lock until the lambda returns. The
  // dispatcher calls below name no user, so this slot is the one place that says who is acting.
  auto sign_in = [](const std::string& user) {
    auth::AuthSession s;
    s.access_token = "bench";
    s.claims.sub = "sub-" + user;
    auto& slot = auth::SessionSlot::instance();
    auto lock = slot.lock();
    slot.session() = std::move(s);
  };

  shell::App app(8);
  shell::Dispatcher d(app);
  auto state = std::make_shared<AppState>();
  state->app_db = *app_db;
  state->leads_db = *leads_db;
  // The random suffix gives each run its own key directory; it is removed at the end of main.
  auto keys = std::filesystem::temp_directory_path() / ("kv_claimed_bench_" + core::random_uuid());
  std::filesystem::create_directories(keys);
  state->keystore = keystore::Keystore::open(keys.string());
  state->webhook_client = std::make_shared<webhooks::WebhookDispatcher>();
  app.manage(state);
  commands::register_claimed_leads_commands(d);

  // Claiming: 200 calls of 5 catalogue ids each.
  auto [small_tenant, small_user] = make_member("Claims");
  sign_in(small_user);
  std::vector<double> batch_ms;
  for (int b = 0; b < 200; ++b) {
    std::string ids;
    // Batch b covers ids 5b+1 to 5b+5: b = 0 gives 1 to 5 and b = 199 gives 996 to 1000. No id
    // occurs twice, so no batch meets a lead this tenant has already claimed.
    for (int i = 1; i <= 5; ++i) ids += (i > 1 ? "," : "") + std::to_string(b * 5 + i);
    batch_ms.push_back(time_ms([&] {
      auto r = d.call("claim_leads", "{\"leadIds\":[" + ids + "]}");
      if (!r.ok) std::fprintf(stderr, "claim failed: %s\n", r.body.c_str());
    }));
  }
  double total = 0;
  for (double v : batch_ms) total += v;
  std::printf("claim_leads, batch of 5:       median %.2f ms (1000 leads in %.0f ms)\n", median(batch_ms), total);

  // The big tenant: claims of leads 1..N with distinct claim times.
  auto [big_tenant, big_user] = make_member("Big");
  // The series value g is the lead id, the docket suffix and the offset in seconds: g = 1 is
  // claimed at 00:00:01 on 1 January 2024, g = 100000 at 03:46:40 on 2 January. The fixed-width
  // text sorts in time order. ANALYZE gives the planner statistics on the rows just loaded.
  run(app_url, fmt::format("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at) "
                           "SELECT gen_random_uuid()::text, '{0}', '{1}', g, 'D-' || g, "
                           "to_char(timestamp '2024-01-01' + g * interval '1 second', 'YYYY-MM-DD\"T\"HH24:MI:SS') || '+00:00' "
                           "FROM generate_series(1, {2}) g; ANALYZE claimed_leads;",
                           big_tenant, big_user, claims));
  // From here on the calls must run as the owner of the large claim set, not the tenant that did
  // the claiming.
  sign_in(big_user);
  struct Case {
    const char* name;
    const char* command;
    std::string args;
  } cases[] = {
      {"page 100 with leads, newest", "get_claimed_leads", R"({"limit":100,"offset":0})"},
      {"page 100 with leads, offset 50000", "get_claimed_leads", R"({"limit":100,"offset":50000})"},
      {"page 100, search + enriched=false", "get_claimed_leads", R"({"limit":100,"search":"d-1","enriched":false})"},
      {"count, no filter", "get_claimed_leads_count", "{}"},
      {"page 100, filing range 2023", "get_claimed_leads",
       R"({"limit":100,"filingFrom":"2023-01-01","filingTo":"2023-12-31"})"},
      {"count, filing range 2023", "get_claimed_leads_count", R"({"filingFrom":"2023-01-01","filingTo":"2023-12-31"})"},
  };
  for (const auto& c : cases) {
    std::vector<double> ms;
    std::size_t answer = 0;
    // With an odd number of runs the median is a real measurement, the eleventh of 21 in order.
    // There is no separate warm-up; a slow first call merely sorts to the end.
    for (int i = 0; i < 21; ++i) {
      ms.push_back(time_ms([&] {
        auto r = d.call(c.command, c.args);
        if (!r.ok) std::fprintf(stderr, "%s failed: %s\n", c.name, r.body.c_str());
        // Keeps the size of the last reply, printed beside the median so that a fast but nearly
        // empty page can be told from a full one.
        answer = r.body.size();
      }));
    }
    std::printf("%-36s median %7.2f ms (%zu bytes)\n", c.name, median(ms), answer);
  }
  std::filesystem::remove_all(keys);
  return 0;
}
