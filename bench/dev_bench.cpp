// The operator console's directory pages through the dispatcher on a local PostgreSQL with
// 10,000 tenants and 100,000 users: first pages, deep pages and searches, on the schema with
// its directory indexes (created_at and (created_at, id) b-trees, trigram GIN indexes on the
// lower-cased searched columns) and again without them for comparison. Prints medians; goal:
// every page under 50 ms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/session.h"
#include "bench_util.h"
#include "commands/operator.h"
#include "shell/dispatcher.h"
#include "support/pg_server.h"

using Clock = std::chrono::steady_clock;

namespace {

using bench::median;

// User i belongs to tenant 1 + i % 10000, so user 1 is in bt-2, user 10000 in bt-1, and each
// tenant gets ten users. Every tenth tenant name ends in Legal, 1,000 in all. PostgreSQL arrays
// count from 1, hence 1 + i % 5 for the first name. Memberships are selected from users and must
// therefore come after them. ANALYZE then gives the planner statistics on the new rows.
constexpr const char* kSeed = R"sql(
INSERT INTO tenants (id, name, created_at, updated_at)
  SELECT 'bt-' || i, 'Bench Firm ' || i || CASE WHEN i % 10 = 0 THEN ' Legal' ELSE '' END,
         to_char(timestamp '2020-01-01' + i * interval '1 minute', 'YYYY-MM-DD"T"HH24:MI:SS"+00:00"'), ''
  FROM generate_series(1, 10000) i;
INSERT INTO users (id, tenant_id, email, first_name, last_name, role, created_at, updated_at)
  SELECT 'bu-' || i, 'bt-' || (1 + i % 10000), 'person' || i || '@firm' || (i % 500) || '.test',
         (ARRAY['Ada','Bo','Cleo','Dana','Eli'])[1 + i % 5], 'Surname' || (i % 977), 'member',
         to_char(timestamp '2021-01-01' + i * interval '1 second', 'YYYY-MM-DD"T"HH24:MI:SS"+00:00"'), ''
  FROM generate_series(1, 100000) i;
INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary)
  SELECT 'bm-' || id, id, tenant_id, 'member', true FROM users;
ANALYZE;
)sql";

// One DROP INDEX names all the indexes without IF EXISTS, so a single missing one fails the
// statement and none is dropped. main relies on that to skip the comparison instead of timing a
// half-stripped schema.
constexpr const char* kWithoutIndexes = R"sql(
DROP INDEX idx_users_created_at, idx_users_created_at_id, idx_tenants_created_at, idx_users_email_trgm, idx_users_first_name_trgm,
           idx_users_last_name_trgm, idx_tenants_name_trgm;
ANALYZE;
)sql";

}  // namespace

int main() {
  auto& server = test_support::PgServer::get();
  if (!server.available()) {
    fmt::print(stderr, "no PostgreSQL: {}\n", server.start_error());
    return 1;
  }
  const auto url = server.create_database("dev_bench");
  auto db = db::app_db::init_app_database(url);
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().text());
    return 1;
  }
  // The seed holds only inserts, so it can run only once init_app_database has prepared the
  // tables.
  if (auto seeded = test_support::PgServer::exec(url, kSeed); !seeded) {
    fmt::print(stderr, "seed: {}\n", seeded.error().text);
    return 1;
  }

  ::setenv("DEV_ACCOUNT_EMAILS", "bench@ops.test", 1);
  auth::AuthSession session;
  session.claims.sub = "auth0|bench";
  // The same address as in DEV_ACCOUNT_EMAILS above, marked verified; change both together.
  session.claims.email = "bench@ops.test";
  session.claims.email_verified = true;
  auth::SessionSlot::instance().store(std::move(session));

  shell::App app{2};
  auto state = std::make_shared<AppState>();
  state->app_db = *db;
  app.manage(state);
  shell::Dispatcher d{app};
  commands::register_dev_commands(d);

  // The page in a label is offset divided by limit: 50000 / 20 = 2500 and 200 / 20 = 10. For
  // "surname12" the seed has eleven fitting surnames, Surname12 and Surname120 to Surname129, held
  // by 1,133 users together; Cleo is the first name of 20,000.
  struct Case {
    const char* what;
    const char* command;
    const char* args;
  } cases[] = {
      {"users, first page", "dev_list_users", R"({"limit":20,"offset":0,"search":null})"},
      {"users, page 2500", "dev_list_users", R"({"limit":20,"offset":50000,"search":null})"},
      {"users, search \"surname12\"", "dev_list_users", R"({"limit":20,"offset":0,"search":"surname12"})"},
      {"users, search \"CLEO\" page 10", "dev_list_users", R"({"limit":20,"offset":200,"search":"CLEO"})"},
      {"users, search without match", "dev_list_users", R"({"limit":20,"offset":0,"search":"nobody"})"},
      {"tenants, first page", "dev_list_tenants", R"({"limit":20,"offset":0,"search":null})"},
      {"tenants, search \"legal\"", "dev_list_tenants", R"({"limit":20,"offset":0,"search":"legal"})"},
      {"tenants, chooser of 1000", "dev_list_tenants", R"({"limit":1000,"offset":0})"},
  };
  // Each case is called 34 times: the first 3 fill caches and are checked but not recorded, and
  // the median is the sixteenth of the other 31 in order.
  constexpr int kWarmup = 3;
  constexpr int kRuns = 31;
  // Times every case against the schema as it stands; `schema` is only the label, so the caller
  // must put the indexes in the matching state first. It returns 1 at the first failed reply. A
  // missed goal is printed but still returns 0.
  auto run = [&](const char* schema) -> int {
  bool all_under = true;
  fmt::print("operator directories on 100,000 users and 10,000 tenants, {} (median of {} calls):\n", schema, kRuns);
  for (const auto& c : cases) {
    std::vector<double> ms;
    for (int i = 0; i < kWarmup + kRuns; ++i) {
      const auto t0 = Clock::now();
      auto reply = d.call(c.command, c.args);
      // The clock is read before the reply is checked, so error handling stays out of the
      // measurement.
      const auto t1 = Clock::now();
      if (!reply.ok) {
        fmt::print(stderr, "{}: {}\n", c.what, reply.body);
        return 1;
      }
      if (i >= kWarmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double m = median(ms);
    // The comparison is strict: a median of exactly 50.0 ms counts as not met.
    all_under = all_under && m < 50.0;
    fmt::print("  {:<34} {:8.2f} ms\n", c.what, m);
  }
  fmt::print("goal (every median under 50 ms): {}\n", all_under ? "met" : "NOT met");
  return 0;
  };
  // The indexed pass has to come first, because the next step drops the indexes from this same
  // database and nothing rebuilds them.
  if (run("with the schema's indexes") != 0) return 1;
  // A failed drop is no failure of the benchmark: the reason is printed, the second pass is left
  // out and the program still ends with 0.
  if (auto dropped = test_support::PgServer::exec(url, kWithoutIndexes); !dropped) {
    fmt::print("(the schema has not all its directory indexes here: {})\n", dropped.error().text);
  } else if (run("without the directory indexes") != 0) {
    return 1;
  }
  server.drop_database(url);
  return 0;
}
