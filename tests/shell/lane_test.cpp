// Bounded lanes: the cap counts queued and running calls together, a refused call answers the
// lane's text at once, a call that waits too long for a thread answers it then and never runs,
// a throwing job leaves its thread working, and the other commands keep the worker pool while a
// lane is stalled.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <numeric>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/dispatcher.h"
#include "support/invoke.h"

namespace {

using namespace std::chrono_literals;

TEST(Lane, RefusesPastItsCapacityAndKeepsWorkingAfterAThrow) {
  shell::Lane lane({.threads = 1, .capacity = 2, .busy_text = "busy"});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran = 0;
  ASSERT_TRUE(lane.try_post([gate, &ran] {
    gate.wait();
    ++ran;
  }));
  ASSERT_TRUE(lane.try_post([] { throw std::runtime_error("job failed"); }));
  EXPECT_FALSE(lane.try_post([&ran] { ++ran; }));
  EXPECT_EQ(lane.load(), 2u);
  release.set_value();
  for (int i = 0; i < 200 && lane.load() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lane.load(), 0u);
  std::promise<void> after;
  ASSERT_TRUE(lane.try_post([&after] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 1);
  lane.stop();
  EXPECT_FALSE(lane.try_post([] {}));
}

TEST(Lane, StalledLaneCommandsLeaveTheWorkerPoolToTheOthers) {
  shell::App app{2};
  shell::Dispatcher d(app);
  auto& lane = app.lane("slow", {.threads = 2, .capacity = 3, .busy_text = "The slow service is busy."});
  EXPECT_EQ(&app.lane("slow", {.threads = 9, .capacity = 9, .busy_text = "other"}), &lane);

  std::promise<void> release;
  auto gate = release.get_future().share();
  d.add("wait", lane, [gate](shell::Invocation&) -> kv::Result<codec::Json> {
    gate.wait();
    return codec::Json(true);
  });
  d.add("quick", shell::Mode::Task, [](shell::Invocation&) -> kv::Result<codec::Json> { return codec::Json(1); });

  std::vector<std::future<shell::Reply>> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(test_support::invoke(d, "wait"));
  ASSERT_EQ(waits[3].wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waits[3].get().body, R"("The slow service is busy.")");
  for (int i = 0; i < 3; ++i) {
    auto r = d.call("quick", "{}");
    EXPECT_TRUE(r.ok) << r.body;
  }
  release.set_value();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(waits[i].get().ok) << i;
}

// One thread held: a call queued behind it is refused once it has waited the lane's wait and
// never runs; the job queued with it waits on and runs.
TEST(Lane, ACallQueuedPastItsWaitIsRefusedAndNeverRunsWhileJobsWait) {
  shell::App app{2};
  shell::Dispatcher d(app);
  const auto wait = 300ms;
  auto& lane = app.lane("slow", {.threads = 1, .capacity = 4, .busy_text = "The slow service is busy.", .max_wait = wait});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::mutex m;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    std::lock_guard lock(m);
    ran.push_back(std::move(what));
  };
  std::promise<void> holding;
  d.add("hold", lane, [gate, &note, &holding](shell::Invocation&) -> kv::Result<codec::Json> {
    holding.set_value();
    gate.wait();
    note("hold");
    return codec::Json(true);
  });
  d.add("late", lane, [&note](shell::Invocation&) -> kv::Result<codec::Json> {
    note("late");
    return codec::Json(true);
  });
  auto invoke = [&](const char* name) { return test_support::invoke(d, name); };

  auto held = invoke("hold");
  holding.get_future().wait();
  const auto queued_at = std::chrono::steady_clock::now();
  auto late = invoke("late");
  ASSERT_TRUE(lane.try_post([&note] { note("job"); }));
  EXPECT_EQ(lane.load(), 3u);

  ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - queued_at, wait);
  auto refused = late.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, R"("The slow service is busy.")");
  EXPECT_EQ(lane.load(), 2u);
  // Past the wait the job is still queued.
  std::this_thread::sleep_for(wait);
  EXPECT_EQ(lane.load(), 2u);

  release.set_value();
  EXPECT_TRUE(held.get().ok);
  for (int i = 0; i < 2000 && lane.load() > 0; ++i) std::this_thread::sleep_for(5ms);
  lane.stop();
  std::lock_guard lock(m);
  EXPECT_EQ(ran, (std::vector<std::string>{"hold", "job"}));
}

// The application stops its lanes at exit while one of their jobs still reads its state: the
// job ends and the application is gone. (On failure the application is left behind, stuck.)
TEST(Lane, AnApplicationStopsItsLanesWhileAJobStillReadsItsState) {
  auto* app = new shell::App(1);
  app->manage(std::make_shared<int>(7));
  auto& lane = app->lane("slow", {.threads = 1, .capacity = 2, .busy_text = "busy"});
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  auto read = std::make_shared<std::atomic<int>>(0);
  auto running = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(lane.try_post([app, gate, read, running] {
    running->set_value();
    gate.wait();
    read->store(*app->state<int>());
  }));
  running->get_future().wait();

  auto destroyed = std::make_shared<std::promise<void>>();
  auto gone = destroyed->get_future();
  std::thread([app, destroyed] {
    delete app;
    destroyed->set_value();
  }).detach();
  for (int i = 0; i < 1000 && !lane.stopped(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(lane.stopped());
  release->set_value();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read->load(), 7);
}

}  // namespace
