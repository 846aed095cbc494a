// Cloud exports stalled on a store that never answers, more of them than their lane runs at
// once: they hold no database connection while they wait, the calls past the lane's queue are
// refused at once, the catalogue and session commands and the file export keep their threads,
// and every stalled export ends at the store's deadline.
#include <chrono>
#include <future>
#include <thread>

#include "../../storage/s3_fixture.h"
#include "commands/leads.h"
#include "commands/presort.h"
#include "commands/profile.h"
#include "export_fixture.h"
#include "storage/s3/client.h"
#include "support/scripted_store.h"
#include "support/invoke.h"

namespace {

using namespace export_fixture;
using namespace std::chrono_literals;
using test_support::ScriptedStore;

class CloudLane : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    ASSERT_NE(s3_fixture::server(), nullptr);
    commands::register_leads_commands(d);
    commands::register_profile_commands(d);
    commands::register_presort_commands(d);
  }
  s3_fixture::StoreRestore restore_store;
};

// Sessions of this database that sit inside a transaction, as PostgreSQL reports them.
std::string idle_in_transaction(db::pg::Pool& pool) {
  auto rows = pool.exec(
      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "AND state LIKE 'idle in transaction%'");
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
  return rows ? std::string(rows->raw(0, 0)) : "";
}

TEST_F(CloudLane, StalledCloudExportsHoldNoConnectionAndLeaveTheOtherCommandsTheirThreads) {
  const auto base = fresh_base();
  add_export_leads(base);
  const auto tenant = users_fixture::add_tenant();
  Member admin{tenant, users_fixture::add_user({.tenant_id = tenant, .role = "admin"}), ""};
  admin.subject = "auth0|" + admin.user_id;
  users_fixture::add_mapping(admin.subject, "user", admin.user_id);
  const auto a = claim(admin, base + 1, true, true);
  sign_in(admin);
  ok("storage_enable", "{}");

  ScriptedStore store([](const test_support::ScriptedRequest&) -> std::optional<test_support::ScriptedReply> {
    return std::nullopt;
  });
  storage::s3::set_default_deadline(1s);
  ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);

  // Both cloud exports share the lane; the ones past its capacity are refused at once.
  const std::string cloud = codec::dump(args({{"claimedLeadIds", Json::array({a})}}));
  const std::string presorted = codec::dump(args({{"claimedLeadIds", Json::array({a})},
                                                  {"mailClass", "first_class"},
                                                  {"excludeNonDeliverable", false}}));
  // The lane's contract: 4 run at once, 16 are queued or running, more are refused at once.
  constexpr std::size_t kRunning = 4, kAccepted = 16, kRefused = 2;
  constexpr std::string_view kRefusal = "Too many cloud exports are running; please try again shortly.";
  std::vector<std::future<shell::Reply>> exports;
  for (std::size_t i = 0; i < kAccepted + kRefused; ++i) {
    exports.push_back(test_support::invoke(d, i % 2 ? "export_claimed_leads_cloud_with_presort" : "export_claimed_leads_cloud",
                                           i % 2 ? presorted : cloud));
  }
  for (int i = 0; i < 1000 && store.requests().size() < kRunning; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store.requests().size(), kRunning);
  for (std::size_t i = kAccepted; i < exports.size(); ++i) {
    ASSERT_EQ(exports[i].wait_for(0s), std::future_status::ready) << i;
    EXPECT_EQ(exports[i].get().body, codec::dump(Json(std::string(kRefusal))));
  }

  // While they wait on the store, no session of either database is inside a transaction.
  EXPECT_EQ(idle_in_transaction(*leads_fixture::catalogue().db.pool), "0");
  EXPECT_EQ(idle_in_transaction(*users_fixture::shared_db().app.pool), "0");

  const auto path = granted("beside_stalled.csv");
  const struct {
    std::string command, args;
  } others[] = {{"get_leads", R"({"filter":{},"limit":5})"},
                {"get_claimed_leads", "{}"},
                {"get_current_user", "{}"},
                {"export_claimed_leads_csv",
                 codec::dump(args({{"claimedLeadIds", Json::array({a})}, {"filePath", path.string()}}))}};
  for (const auto& o : others) {
    const auto started = std::chrono::steady_clock::now();
    auto r = d.call(o.command, o.args);
    EXPECT_TRUE(r.ok) << o.command << ": " << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << o.command;
  }
  EXPECT_EQ(read_file(path).substr(0, 14), "Docket Number,");

  for (std::size_t i = 0; i < kAccepted; ++i) {
    ASSERT_EQ(exports[i].wait_for(60s), std::future_status::ready) << i;
    auto r = exports[i].get();
    EXPECT_FALSE(r.ok) << i;
    EXPECT_NE(r.body.find("Failed to upload to cloud storage: "), std::string::npos) << i << ": " << r.body;
  }
}

}  // namespace
