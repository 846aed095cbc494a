// The path of a tenant command on a local PostgreSQL: the current-user guard, then the user
// and tenant reads (get_current_user / get_current_tenant). Prints medians; goal: the whole
// sequence under 1 ms per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/guard.h"
#include "auth/session.h"
#include "bench_util.h"
#include "core/uuid.h"
#include "db/app_db/tenants.h"
#include "db/app_db/users.h"
#include "support/pg_server.h"

using Clock = std::chrono::steady_clock;

namespace {

using bench::median;

// The floating-point duration keeps fractions of a microsecond that an integer cast would cut off.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  auto& server = test_support::PgServer::get();
  if (!server.available()) {
    fmt::print(stderr, "no PostgreSQL: {}\n", server.start_error());
    return 1;
  }
  const auto url = server.create_database("guard_bench");
  auto app = db::app_db::init_app_database(url);
  if (!app) {
    fmt::print(stderr, "{}\n", app.error().text());
    return 1;
  }
  // This only borrows the pool; app keeps it and has to outlive its use.
  auto& pool = *app->pool;
  const auto tenant = core::random_uuid();
  const auto user = core::random_uuid();
  using db::pg::Params;
  // The order matters: the tenant comes before the user that names it, and both before the row
  // that joins them. The mapping ties 'auth0|bench' to the user and has to match the subject of
  // the session below.
  const std::pair<const char*, Params> setup[] = {
      {"INSERT INTO tenants (id, name) VALUES ($1, 'Bench Law')", Params().add(tenant)},
      {"INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ($1, $2, 'bench@example.test', 'B', 'L')",
       Params().add(user).add(tenant)},
      {"INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary) VALUES ($1, $2, $3, 'admin', true)",
       Params().add(core::random_uuid()).add(user).add(tenant)},
      {"INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id) VALUES ('auth0|bench', 'user', $1)",
       Params().add(user)},
  };
  // The first failing insert ends the bench, since the later rows and the guard build on the
  // earlier ones.
  for (const auto& [sql, params] : setup) {
    if (auto r = pool.exec(sql, params); !r) {
      fmt::print(stderr, "set-up: {}\n", r.error().message);
      return 1;
    }
  }
  {
    // The session is put straight into the process-wide slot, without a sign-in. The scope ends
    // before measuring starts, so the lock is released by then.
    auth::AuthSession s;
    s.claims.sub = "auth0|bench";
    auto& slot = auth::SessionSlot::instance();
    auto lock = slot.lock();
    slot.session() = std::move(s);
  }

  // Each median is taken over its own list, so guard_only and reads need not add up exactly to
  // whole.
  struct Medians {
    double whole, guard_only, reads;
  };
  // The database is a parameter so that the same loop can run on a second pool. An error in any
  // call gives nullopt rather than medians from partial data.
  auto measure = [](const db::app_db::AppDatabase& db) -> std::optional<Medians> {
    // The first 200 calls run but are not recorded, which keeps connection set-up and cold caches
    // out of the medians.
    constexpr int kWarmup = 200;
    constexpr int kCalls = 3000;
    std::vector<double> whole, guard_only, reads;
    for (int i = 0; i < kWarmup + kCalls; ++i) {
      // Three stamps cut each call into two parts that share t1, so for a single call the guard
      // and the reads add up to the whole.
      const auto t0 = Clock::now();
      auto who = guard::load_session_user(db);
      const auto t1 = Clock::now();
      if (!who) {
        fmt::print(stderr, "guard: {}\n", who.error().text);
        return std::nullopt;
      }
      // Both reads use the ids that the guard returned, so they cannot start before it has
      // finished.
      auto u = db::app_db::users::get_user(*db.pool, who->user_id);
      auto t = db::app_db::tenants::get_tenant(*db.pool, who->tenant_id);
      const auto t2 = Clock::now();
      // Each result has two layers: the query may fail, or succeed without finding a row. Either
      // one ends the measurement.
      if (!u || !*u || !t || !*t) {
        fmt::print(stderr, "reads failed\n");
        return std::nullopt;
      }
      // This comes after the checks, so an error during warm-up also stops the run.
      if (i < kWarmup) continue;
      whole.push_back(micros(t2 - t0));
      guard_only.push_back(micros(t1 - t0));
      reads.push_back(micros(t2 - t1));
    }
    return Medians{median(whole), median(guard_only), median(reads)};
  };

  auto m = measure(*app);
  if (!m) return 1;
  fmt::print("guard + get_user + get_tenant: median {:.1f} us per call (goal < 1000 us): {}\n", m->whole,
             m->whole < 1000 ? "ok" : "MISSED");
  fmt::print("  guard alone: median {:.1f} us; the two reads: median {:.1f} us\n", m->guard_only, m->reads);

  // For comparison: the same pool without its liveness round trip before each hand-out.
  db::pg::PoolOptions unchecked;
  unchecked.test_before_acquire = false;
  // The second pool opens the same database and so finds the same rows. If opening or measuring
  // fails here, only the comparison line is left out; the exit status rests on the first
  // measurement.
  if (auto pool2 = db::pg::Pool::open(url, unchecked)) {
    if (auto m2 = measure(db::app_db::AppDatabase{*pool2}))
      fmt::print("  without the pre-hand-out check: median {:.1f} us per call\n", m2->whole);
  }
  server.drop_database(url);
  // A script can tell the outcomes apart: 0 for goal met, 2 for missed, and 1 from the earlier
  // returns when set-up or measuring failed.
  return m->whole < 1000 ? 0 : 2;
}
