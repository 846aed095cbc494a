// Bounded lanes: the cap counts queued and running calls together, a refused call answers the
// lane's text at once, a call that waits too long for a thread answers it then and never runs,
// events wait apart within their bytes, each key's in order and the keys in turn, a close ends
// by its deadline, a throwing job leaves its thread working, and the other commands keep the
// worker pool while a lane is stalled.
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
// never runs; the job and the event queued with it wait on and run, in the order they came.
TEST(Lane, ACallQueuedPastItsWaitIsRefusedAndNeverRunsWhileJobsAndEventsWait) {
  shell::App app{2};
  shell::Dispatcher d(app);
  const auto wait = 300ms;
  auto& lane = app.lane(
      "slow", {.threads = 1, .capacity = 4, .busy_text = "The slow service is busy.", .max_wait = wait, .event_bytes = 1024});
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
  std::atomic<bool> abandoned = false;
  ASSERT_TRUE(lane.try_post_event({.key = "k",
                                   .share = "s",
                                   .bytes = 100,
                                   .run = [&note] { note("event"); },
                                   .closed = {.abandon = [&abandoned](const auto&) { abandoned = true; }}}));
  EXPECT_EQ(lane.load(), 3u);
  EXPECT_EQ(lane.waiting_event_bytes(), 100u);

  ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - queued_at, wait);
  auto refused = late.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, R"("The slow service is busy.")");
  EXPECT_EQ(lane.load(), 2u);
  // Past the wait the job and the event are still queued.
  std::this_thread::sleep_for(wait);
  EXPECT_EQ(lane.waiting_event_bytes(), 100u);

  release.set_value();
  EXPECT_TRUE(held.get().ok);
  for (int i = 0; i < 2000 && (lane.load() > 0 || lane.waiting_event_bytes() > 0); ++i)
    std::this_thread::sleep_for(5ms);
  lane.stop();
  EXPECT_FALSE(abandoned.load());
  std::lock_guard lock(m);
  EXPECT_EQ(ran, (std::vector<std::string>{"hold", "job", "event"}));
}

// Events are bounded by their bytes per share and all together, not by the cap of calls;
// those a stopping lane still holds are abandoned, and its queued calls never run.
TEST(Lane, EventsWaitWithinTheirShareAndTotalBytesAndAStopAbandonsThoseLeft) {
  shell::Lane lane({.threads = 1, .capacity = 1, .busy_text = "busy", .event_bytes = 150, .share_bytes = 100});
  std::promise<void> release, running;
  auto gate = release.get_future().share();
  ASSERT_TRUE(lane.try_post([gate, &running] {
    running.set_value();
    gate.wait();
  }));
  running.get_future().wait();
  std::atomic<int> ran = 0, abandoned = 0;
  auto event = [&](const char* share, std::size_t bytes) {
    return lane.try_post_event({.key = std::string("key of ") + share,
                                .share = share,
                                .bytes = bytes,
                                .run = [&ran] { ++ran; },
                                .closed = {.abandon = [&abandoned](const auto&) { ++abandoned; }}});
  };
  // The cap of 1 is taken; events still queue, up to 100 bytes a share and 150 together.
  EXPECT_FALSE(lane.try_post_call([&ran] { ++ran; }, [] {}));
  EXPECT_TRUE(event("a", 60));
  EXPECT_FALSE(event("a", 41));
  EXPECT_TRUE(event("a", 40));
  EXPECT_FALSE(event("a", 1));
  EXPECT_TRUE(event("b", 50));
  EXPECT_FALSE(event("b", 1));
  EXPECT_FALSE(event("c", 1));
  EXPECT_EQ(lane.waiting_event_bytes(), 150u);

  std::thread stopper([&lane] { lane.stop(); });
  for (int i = 0; i < 1000 && !lane.stopped(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(event("c", 1));
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(abandoned.load(), 3);

  // A lane made without event bytes takes no events.
  shell::Lane calls_only({.threads = 1, .capacity = 4, .busy_text = "busy"});
  EXPECT_FALSE(calls_only.try_post_event({.key = "k", .bytes = 1, .run = [] {}}));
}

// Each key's events run one at a time in the order posted, while a key whose event is held
// keeps only its own thread: the other keys take their turns past it, and a call finds a
// thread of its own though every event thread is taken.
TEST(Lane, EachKeyInOrderOneAtATimeAndTheOtherKeysAndCallsGoPastAHeldKey) {
  shell::Lane lane({.threads = 4, .capacity = 4, .busy_text = "busy", .event_bytes = 1 << 20});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::mutex m;
  std::map<std::string, std::vector<int>> ran;
  std::map<std::string, int> running, most;
  auto post = [&](const std::string& key, int n, bool hold) {
    return lane.try_post_event({.key = key, .share = "one", .bytes = 10, .run = [&, key, n, hold] {
      {
        std::lock_guard lock(m);
        most[key] = std::max(most[key], ++running[key]);
      }
      if (hold) gate.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(n % 3));
      std::lock_guard lock(m);
      --running[key];
      ran[key].push_back(n);
    }});
  };
  // "held" blocks on its first event with 20 more behind it.
  for (int n = 0; n < 21; ++n) ASSERT_TRUE(post("held", n, n == 0));
  for (int n = 0; n < 30; ++n)
    for (const char* key : {"a", "b"}) ASSERT_TRUE(post(key, n, false));
  auto done = [&](const char* key, std::size_t n) {
    std::lock_guard lock(m);
    return ran[key].size() >= n;
  };
  for (int i = 0; i < 2000 && !(done("a", 30) && done("b", 30)); ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(ran["a"].size(), 30u);
    EXPECT_EQ(ran["b"].size(), 30u);
    EXPECT_TRUE(ran["held"].empty());
  }
  // Two more keys held: every event thread is taken, and a call still runs at once.
  std::promise<void> more;
  auto more_gate = more.get_future().share();
  for (const char* key : {"c", "d"})
    ASSERT_TRUE(lane.try_post_event({.key = key, .bytes = 1, .run = [more_gate] { more_gate.wait(); }}));
  std::promise<void> called;
  ASSERT_TRUE(lane.try_post_call([&called] { called.set_value(); }, [] {}));
  EXPECT_EQ(called.get_future().wait_for(5s), std::future_status::ready);

  release.set_value();
  more.set_value();
  for (int i = 0; i < 2000 && lane.pending_events() > 0; ++i) std::this_thread::sleep_for(5ms);
  std::lock_guard lock(m);
  std::vector<int> in_order(30);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(ran["a"], in_order);
  EXPECT_EQ(ran["b"], in_order);
  in_order.resize(21);
  EXPECT_EQ(ran["held"], in_order);
  for (const auto& [key, n] : most) EXPECT_EQ(n, 1) << key;
}

// A mark keeps its place in its key's order; one right behind another joins it.
TEST(Lane, AMarkRunsInItsPlaceAndMarksInARowRunOnce) {
  shell::Lane lane({.threads = 2, .capacity = 2, .busy_text = "busy", .event_bytes = 1 << 10});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::mutex m;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(m);
      ran.push_back(what);
    };
  };
  ASSERT_TRUE(lane.try_post_event({.key = "k", .bytes = 1, .run = [gate] { gate.wait(); }}));
  ASSERT_TRUE(lane.try_post_event({.key = "k", .bytes = 1, .run = note("first")}));
  ASSERT_TRUE(lane.post_mark({.key = "k", .run = note("mark")}));
  ASSERT_TRUE(lane.post_mark({.key = "k", .run = note("joined")}));
  ASSERT_TRUE(lane.try_post_event({.key = "k", .bytes = 1, .run = note("second")}));
  ASSERT_TRUE(lane.post_mark({.key = "k", .run = note("last mark")}));
  release.set_value();
  for (int i = 0; i < 2000 && lane.pending_events() > 0; ++i) std::this_thread::sleep_for(5ms);
  std::lock_guard lock(m);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "mark", "second", "last mark"}));
}

// A close returns by its deadline though an abandon never ends: each event not settled by
// then is reported unrecorded once, and an abandon that ends later may no longer report.
TEST(Lane, ACloseReturnsByItsDeadlineWhateverTheAbandonsWaitOn) {
  shell::Lane lane({.threads = 2, .capacity = 2, .busy_text = "busy", .event_bytes = 1 << 10});
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(lane.try_post_event({.key = "busy", .bytes = 1, .run = [gate] { gate.wait(); }}));
  struct Outcome {
    std::atomic<int> reported = 0, unrecorded = 0;
    std::atomic<bool> late_claim = true;
  };
  auto outcomes = std::make_shared<std::array<Outcome, 3>>();
  auto hang = std::make_shared<std::promise<void>>();
  auto hung = hang->get_future().share();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(lane.try_post_event(
        {.key = "busy",
         .bytes = 1,
         .run = [] {},
         .closed = {.abandon =
                        [outcomes, hung, i](const std::function<bool()>& claim) {
                          if (i == 1) {
                            hung.wait();
                            (*outcomes)[i].late_claim = claim();
                            return;
                          }
                          if (claim()) ++(*outcomes)[i].reported;
                        },
                    .unrecorded = [outcomes, i] { ++(*outcomes)[i].unrecorded; }}}));
  const auto start = std::chrono::steady_clock::now();
  lane.close_events(start + 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(lane.try_post_event({.key = "k", .bytes = 1, .run = [] {}}));
  EXPECT_EQ((*outcomes)[0].reported.load(), 1);
  EXPECT_EQ((*outcomes)[0].unrecorded.load(), 0);
  for (int i : {1, 2}) {
    EXPECT_EQ((*outcomes)[i].reported.load(), 0) << i;
    EXPECT_EQ((*outcomes)[i].unrecorded.load(), 1) << i;
  }
  hang->set_value();
  for (int i = 0; i < 1000 && (*outcomes)[1].late_claim.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE((*outcomes)[1].late_claim.load());
  EXPECT_EQ((*outcomes)[2].unrecorded.load(), 1);
  release.set_value();
  lane.stop();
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
