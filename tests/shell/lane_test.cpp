// Bounded lanes: the cap counts queued and running calls together, a refused call answers the
// lane's text at once, a throwing job leaves its thread working, and the other commands keep
// the worker pool while a lane is stalled.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/dispatcher.h"

namespace {

using namespace std::chrono_literals;

TEST(Lane, RefusesPastItsCapacityAndKeepsWorkingAfterAThrow) {
  shell::Lane lane({1, 2, "busy"});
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
  auto& lane = app.lane("slow", {2, 3, "The slow service is busy."});
  EXPECT_EQ(&app.lane("slow", {9, 9, "other"}), &lane);

  std::promise<void> release;
  auto gate = release.get_future().share();
  d.add("wait", lane, [gate](shell::Invocation&) -> kv::Result<codec::Json> {
    gate.wait();
    return codec::Json(true);
  });
  d.add("quick", shell::Mode::Task, [](shell::Invocation&) -> kv::Result<codec::Json> { return codec::Json(1); });

  std::vector<std::future<shell::Reply>> waits;
  for (int i = 0; i < 4; ++i) {
    auto p = std::make_shared<std::promise<shell::Reply>>();
    waits.push_back(p->get_future());
    d.invoke("wait", "{}", [p](shell::Reply r) { p->set_value(std::move(r)); });
  }
  ASSERT_EQ(waits[3].wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waits[3].get().body, R"("The slow service is busy.")");
  for (int i = 0; i < 3; ++i) {
    auto r = d.call("quick", "{}");
    EXPECT_TRUE(r.ok) << r.body;
  }
  release.set_value();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(waits[i].get().ok) << i;
}

// The application stops its lanes at exit while one of their jobs still reads its state: the
// job ends and the application is gone. (On failure the application is left behind, stuck.)
TEST(Lane, AnApplicationStopsItsLanesWhileAJobStillReadsItsState) {
  auto* app = new shell::App(1);
  app->manage(std::make_shared<int>(7));
  auto& lane = app->lane("slow", {1, 2, "busy"});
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
