// A webhook's recorded outcome when the database server's own clock steps: a cluster of the
// test's own runs under libfaketime, which reads the clock's offset from a file on every clock
// call (the monotonic clock left alone). Two homes on its database, as two desktops, alternate
// success and failure across the step, each event waited for: the row reads the latest event's
// outcome every time, and its "last triggered" time is the server's clock at the event, never
// ahead of the server's clock when it is read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "home_fixture.h"
#include "support/pg_server.h"

namespace {

using namespace home_fixture;
namespace fs = std::filesystem;

// libfaketime as Debian installs it, empty when it is not there.
std::string faketime_library() {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
    const auto lib = dir.path() / "faketime" / "libfaketime.so.1";
    if (fs::exists(lib, ec)) return lib.string();
  }
  return {};
}

// The offset libfaketime gives the server's clock: a file the server's user can read, replaced
// whole at each step so that no clock call reads half a write.
class ServerClock {
 public:
  ServerClock() : dir_(fs::temp_directory_path() / fmt::format("kv-server-clock-{}", ::getpid())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    step(0s);
  }
  ~ServerClock() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The server's environment: `library` preloaded, reading the file on every call.
  std::vector<std::string> env(const std::string& library) const {
    return {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + (dir_ / "offset").string(), "FAKETIME_NO_CACHE=1",
            "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  }
  void step(std::chrono::seconds offset) {
    const auto next = dir_ / "offset.next";
    std::ofstream(next) << fmt::format("{:+d}\n", offset.count());
    fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    fs::rename(next, dir_ / "offset");
  }

 private:
  fs::path dir_;
};

class ServerClockTest : public DeliveriesTest {
 protected:
  void SetUp() override {
    DeliveriesTest::SetUp();
    if (HasFatalFailure()) return;
    const auto library = faketime_library();
    ASSERT_FALSE(library.empty()) << "libfaketime is missing: run scripts/setup.sh";
    clock.emplace();
    server = test_support::PgServer::own_cluster(clock->env(library));
    ASSERT_TRUE(server->available()) << server->start_error();
    url = server->create_database("server_clock");
    auto app = db::app_db::init_app_database(url);
    ASSERT_TRUE(app) << app.error().text();
    db = std::move(*app);
  }

  // The first row of sql on the cluster's database, each column a text ("" for NULL).
  std::vector<std::string> row(std::string_view sql, const db::pg::Params& params = {}) {
    auto rows = db.pool->exec(sql, params);
    EXPECT_TRUE(rows) << rows.error().message << "\n  in: " << sql;
    std::vector<std::string> out;
    if (rows && rows->size() > 0)
      for (int c = 0; c < rows->columns(); ++c) out.emplace_back(rows->is_null(0, c) ? "" : rows->raw(0, c));
    return out;
  }
  // The server's clock now, microseconds since the epoch.
  std::int64_t server_us() {
    return std::stoll(row("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint").at(0));
  }
  std::string add_tenant() {
    const auto id = core::random_uuid();
    row("INSERT INTO tenants (id, name, created_at, updated_at) "
        "VALUES ($1, 'Harbour Law', '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00')",
        db::pg::Params().add(id));
    return id;
  }
  std::string add_webhook(const std::string& tenant, const std::string& receiver_url) {
    const auto id = core::random_uuid();
    row("INSERT INTO webhooks (id, tenant_id, name, url, enabled, events, created_at, updated_at) "
        "VALUES ($1, $2, 'Watched', $3, true, '[\"saved_search_created\"]', '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')",
        db::pg::Params().add(id).add(tenant).add(receiver_url));
    return id;
  }
  // A pool of its own on the cluster's database, as a desktop opens one.
  db::app_db::AppDatabase desktop() {
    auto pool = db::pg::Pool::open(url, {.max_connections = 4});
    EXPECT_TRUE(pool) << pool.error().message;
    return {pool ? *pool : nullptr};
  }

  std::optional<ServerClock> clock;
  std::unique_ptr<test_support::PgServer> server;
  std::string url;
  db::app_db::AppDatabase db;
};

// The server's clock at each phase, as an offset from the real one; 4 events in each phase,
// success and failure in turn, from the desktops in the order A B B A, then B A A B: each makes
// both outcomes, and the first event after a step comes from the other desktop than the last.
TEST_F(ServerClockTest, TheLatestEventsOutcomeAndTimeStandWhenTheServersClockSteps) {
  const struct {
    const char* what;
    std::vector<std::chrono::seconds> phases;
  } cases[] = {
      {"stepped back 30 s", {0s, -30s}},
      {"stepped back 10 minutes", {0s, -10min}},
      {"stepped ahead 10 minutes, then corrected back", {0s, 10min, 0s}},
  };
  constexpr int kEventsPerPhase = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebhookReceiver receiver;
    ASSERT_EQ(receiver.error(), "");
    const auto t = add_tenant();
    const auto watched = add_webhook(t, receiver.url());
    std::unique_ptr<webhooks::Deliveries> desktops[] = {home_on(desktop()), home_on(desktop())};
    int n = 0;
    for (std::size_t p = 0; p < c.phases.size(); ++p) {
      const auto offset = c.phases[p];
      clock->step(offset);
      const auto real_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
      ASSERT_NEAR(server_us() - real_us, std::chrono::microseconds(offset).count(), 5'000'000)
          << "the server's clock does not follow the offset file";
      for (int e = 0; e < kEventsPerPhase; ++e, ++n) {
        const bool ok = n % 2 == 0;
        const int which = static_cast<int>(e + e / 2 + p) % 2;
        SCOPED_TRACE(fmt::format("event {} (offset {} s) from desktop {}, {}", n, offset.count(), "AB"[which],
                                 ok ? "success" : "failed"));
        receiver.set_mode(ok ? WebhookReceiver::Mode::Ok : WebhookReceiver::Mode::Error);
        webhooks::Deliveries& h = *desktops[which];
        const std::int64_t before = server_us();
        queue(h, t, data(n), 1);
        EXPECT_TRUE(h.idle_by(Clock::now() + 15s));
        const auto now = row(
            "SELECT COALESCE(last_status, 'none'), "
            "(extract(epoch FROM last_triggered_at::timestamptz) * 1000000)::bigint, "
            "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint FROM webhooks WHERE id = $1",
            db::pg::Params().add(watched));
        ASSERT_EQ(now.size(), 3u);
        EXPECT_EQ(now[0], ok ? "success" : "failed");
        ASSERT_NE(now[1], "") << "no last triggered time";
        const std::int64_t shown = std::stoll(now[1]), read_at = std::stoll(now[2]);
        EXPECT_GE(shown, before) << "last triggered " << (before - shown) / 1000 << " ms before the event";
        EXPECT_LE(shown, read_at) << "last triggered " << (shown - read_at) / 1000 << " ms ahead of the server's clock";
      }
    }
    EXPECT_EQ(receiver.count(), static_cast<std::size_t>(n));
  }
}

}  // namespace
