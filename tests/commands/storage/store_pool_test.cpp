// A store whose listings stall, under far more listings than the store pool runs at once: the
// other commands keep their threads, the calls past the pool's queue (the export upload among
// them) are refused at once, and every listing that stalls ends at its deadline.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "commands/export_rules.h"
#include "commands/profile.h"
#include "commands/storage.h"
#include "fixture.h"
#include "support/scripted_store.h"
#include "support/invoke.h"

namespace {

using namespace std::chrono_literals;
using test_support::ScriptedStore;

class StorePool : public storage_fixture::StorageCommands {
 protected:
  void SetUp() override {
    StorageCommands::SetUp();
    commands::register_profile_commands(d);
    commands::register_export_rule_commands(d);
  }
  s3_fixture::StoreRestore restore_store;
};

TEST_F(StorePool, StalledListingsLeaveTheOtherCommandsTheirThreads) {
  enable();
  // A recount the enabling left on the store lane would take one of its places.
  auto& lane = app.lane(commands::kStoreLaneName, commands::kStoreLane);
  for (int i = 0; i < 1000 && lane.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lane.load(), 0u);
  // The listings on the lane's threads are held at the store until the test lets them go (then
  // refused); those queued behind them stall until their deadline.
  std::promise<void> let_go;
  const std::shared_future<void> gate = let_go.get_future().share();
  std::atomic<std::size_t> listed = 0;
  ScriptedStore store([&](const test_support::ScriptedRequest& r) -> std::optional<test_support::ScriptedReply> {
    if (r.target.find("list-type=2") != std::string::npos) {
      if (++listed > commands::kStoreLane.threads) return std::nullopt;
      gate.wait();
      return ScriptedStore::reply(500, "<Error><Code>InternalError</Code></Error>");
    }
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    return ScriptedStore::reply(200, "");
  });
  struct Open {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Open() { (*this)(); }
  } open{let_go};
  // Far past the checks below: the held listings end when the test lets them go.
  storage::s3::set_default_deadline(600s);
  ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);

  constexpr std::size_t kRefused = 4;
  std::vector<std::future<shell::Reply>> listings;
  for (std::size_t i = 0; i < commands::kStoreLane.capacity + kRefused; ++i) {
    listings.push_back(test_support::invoke(d, "storage_list_files", R"({"path":"/uploads"})"));
  }
  for (int i = 0; i < 3000 && store.requests().size() < commands::kStoreLane.threads; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store.requests().size(), commands::kStoreLane.threads);
  for (std::size_t i = commands::kStoreLane.capacity; i < listings.size(); ++i) {
    ASSERT_EQ(listings[i].wait_for(0s), std::future_status::ready) << i;
    EXPECT_EQ(listings[i].get().body, codec::dump(codec::Json(commands::kStoreLane.busy_text)));
  }

  struct Other {
    const char* command;
    const char* args;
  } others[] = {{"get_current_user", "{}"},
                {"get_export_rules", "{}"},
                {"storage_get_status", "{}"},
                {"storage_get_download_url", R"({"path":"/uploads/a.txt"})"}};
  // Each answers while the store holds every thread of the lane.
  for (const auto& o : others) {
    auto r = d.call(o.command, o.args);
    EXPECT_TRUE(r.ok) << o.command << ": " << r.body;
  }
  for (std::size_t i = 0; i < commands::kStoreLane.threads; ++i)
    ASSERT_NE(listings[i].wait_for(0s), std::future_status::ready) << i;

  // The export upload waits on the store too: it has no place while the store lane is full.
  auto upload = d.call("storage_export_leads", R"({"filename":"a.csv","data":[97,44,98],"contentType":"text/csv"})");
  EXPECT_EQ(upload.body, R"("The storage service is busy; please try again.")");

  storage::s3::set_default_deadline(500ms);
  open();
  for (std::size_t i = 0; i < commands::kStoreLane.capacity; ++i) {
    auto r = listings[i].get();
    EXPECT_FALSE(r.ok) << i;
    EXPECT_EQ(r.body, codec::dump(codec::Json(i < commands::kStoreLane.threads ? "Storage error: service error"
                                                                              : "Storage error: request has timed out")))
        << i;
  }
}

}  // namespace
