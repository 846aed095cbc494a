// Each webhook's events in the order their commands made them and on their own: one delivery
// in flight per webhook, the webhooks with events waiting taking turns, each tenant with its
// own share of the queue's bytes, a dropped event leaving its webhook "failed", and the test
// delivery going before every queued event. Real loopback receivers, real PostgreSQL.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/webhook_receiver.h"
#include "../webhook_fixture.h"

namespace {

using namespace webhook_lane_fixture;
using test_support::WebhookReceiver;
using namespace std::chrono_literals;

class WebhookTurns : public WebhookLaneTest {
 protected:
  // Sends `n` creations at once and waits for every answer.
  void create_all(int n, const std::string& prefix, std::size_t name_bytes = 0) {
    std::vector<std::future<shell::Reply>> answers;
    for (int i = 0; i < n; ++i) {
      std::string name = fmt::format("{} {}", prefix, i);
      if (name.size() < name_bytes) name.append(name_bytes - name.size(), 'x');
      answers.push_back(invoke("create_saved_search", search(name)));
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
      auto r = answer.get();
      ASSERT_TRUE(r.ok) << r.body;
    }
  }
};

// Behind a backlog, users create a search, wait for the answer and delete it, to a receiver
// that answers "created" in 300 ms and "deleted" at once: every "deleted" arrives after its
// "created" was answered.
TEST_F(WebhookTurns, EachWebhookGetsItsEventsInTheOrderTheyWereMade) {
  WebhookReceiver mirror;
  ASSERT_EQ(mirror.error(), "");
  constexpr auto kCreatedTakes = 300ms;
  mirror.set_delay_for("saved_search_created", kCreatedTakes);
  auto t = add_member();
  add_webhook(t, mirror.url(), R"(["saved_search_created","saved_search_deleted"])");
  sign_in(t);

  std::vector<std::future<shell::Reply>> backlog;
  for (int i = 0; i < 8; ++i) backlog.push_back(invoke("create_saved_search", search(fmt::format("Backlog {}", i))));
  constexpr int kUsers = 3, kPairs = 5;
  std::vector<std::thread> users;
  std::atomic<int> failures = 0;
  for (int u = 0; u < kUsers; ++u)
    users.emplace_back([&, u] {
      for (int p = 0; p < kPairs; ++p) {
        auto made = d.call("create_saved_search", search(fmt::format("Pair {}-{}", u, p)));
        if (!made.ok) {
          ++failures;
          continue;
        }
        auto id = Json::parse(made.body)["id"].get<std::string>();
        if (!d.call("delete_saved_search", codec::dump(Json{{"searchId", id}})).ok) ++failures;
      }
    });
  for (auto& u : users) u.join();
  for (auto& b : backlog) ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(failures.load(), 0);
  constexpr std::size_t kAll = 8 + 2 * kUsers * kPairs;
  ASSERT_TRUE(mirror.wait_for(kAll, 60s)) << mirror.count();

  std::map<std::string, std::chrono::steady_clock::time_point> created_at;
  int pairs = 0;
  for (const auto& request : mirror.requests()) {
    auto body = Json::parse(request.body);
    const auto id = body["data"]["search_id"].get<std::string>();
    if (body["event"] == "saved_search_created") {
      created_at[id] = request.at;
      continue;
    }
    ++pairs;
    auto created = created_at.find(id);
    ASSERT_NE(created, created_at.end()) << "deleted before created: " << id;
    // Sent only once the "created" delivery was answered.
    EXPECT_GE(request.at - created->second, kCreatedTakes - 20ms) << id;
  }
  EXPECT_EQ(pairs, kUsers * kPairs);
}

// Tenant A's webhook to a receiver that never answers holds 60 events; A's other webhook and
// tenant B's webhook still get their events within seconds.
TEST_F(WebhookTurns, ADeadReceiverHoldsOnlyItsOwnWebhook) {
  WebhookReceiver dead(WebhookReceiver::Mode::Hang), beside, other_tenant;
  ASSERT_EQ(dead.error() + beside.error() + other_tenant.error(), "");
  auto a = add_member();
  auto b = add_member();
  add_webhook(a, dead.url(), R"(["saved_search_created"])");
  add_webhook(a, beside.url(), R"(["saved_search_deleted"])");
  add_webhook(b, other_tenant.url(), R"(["saved_search_created"])");
  sign_in(a);
  create_all(60, "Dead");
  ASSERT_TRUE(dead.wait_for(1, 20s));

  // A's own other webhook.
  const auto a_started = std::chrono::steady_clock::now();
  auto made = d.call("create_saved_search", search("Beside"));
  ASSERT_TRUE(made.ok) << made.body;
  ASSERT_TRUE(d.call("delete_saved_search", codec::dump(Json{{"searchId", Json::parse(made.body)["id"]}})).ok);
  EXPECT_TRUE(beside.wait_for(1, 15s)) << "after " << (std::chrono::steady_clock::now() - a_started) / 1s << " s";

  // Another tenant's.
  sign_in(b);
  const auto b_started = std::chrono::steady_clock::now();
  create_all(5, "Other");
  EXPECT_TRUE(other_tenant.wait_for(5, 15s)) << other_tenant.count() << " of 5 after "
                                              << (std::chrono::steady_clock::now() - b_started) / 1s << " s";
  EXPECT_LE(dead.count(), 4u);  // one attempt at a time, 10 s each
}

// Tenant A fills its share with events of 256 KiB to a receiver that never answers; tenant B's
// events still queue and arrive.
TEST_F(WebhookTurns, OneTenantsFullShareLeavesTheOthersRoom) {
  WebhookReceiver dead(WebhookReceiver::Mode::Hang), other_tenant;
  ASSERT_EQ(dead.error() + other_tenant.error(), "");
  other_tenant.set_delay(200ms);
  auto a = add_member();
  auto b = add_member();
  add_webhook(a, dead.url(), R"(["saved_search_created"])");
  auto b_hook = add_webhook(b, other_tenant.url(), R"(["saved_search_created"])");
  sign_in(a);
  testing::internal::CaptureStderr();
  create_all(24, "Big", 256 << 10);  // 6 MiB
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_NE(log.find("its tenant's share of the delivery queue is full"), std::string::npos) << "A's share never filled";

  sign_in(b);
  create_all(10, "Small", 256 << 10);  // 2.5 MiB
  EXPECT_TRUE(other_tenant.wait_for(10, 30s)) << other_tenant.count() << " of 10";
  for (int i = 0; i < 250 && status_of(b_hook) != "success"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status_of(b_hook), "success");
}

// 40 events of 256 KiB to a 1 s receiver: those past the tenant's share are dropped, and after
// the drain a webhook that received fewer than were made reads "failed" (its last event made
// was lost: nothing made after the loss was delivered).
TEST_F(WebhookTurns, ADroppedEventLeavesItsWebhookFailed) {
  WebhookReceiver slow;
  ASSERT_EQ(slow.error(), "");
  slow.set_delay(1s);
  auto t = add_member();
  auto hook = add_webhook(t, slow.url(), R"(["saved_search_created"])");
  sign_in(t);
  constexpr int kEvents = 40;
  // All but the last at once; the last once they answered, so that it is also the last the
  // database's sequence numbered.
  create_all(kEvents - 1, "Burst", 256 << 10);
  const std::string last_name = fmt::format("Burst {} ", kEvents - 1);
  auto last = invoke("create_saved_search", search(last_name + std::string((256 << 10) - last_name.size(), 'x')));
  ASSERT_EQ(last.wait_for(120s), std::future_status::ready);
  ASSERT_TRUE(last.get().ok);
  ASSERT_TRUE(drained(120s));
  auto received = slow.requests();
  ASSERT_LT(received.size(), static_cast<std::size_t>(kEvents)) << "nothing was dropped";
  bool last_received = false;
  for (const auto& r : received)
    last_received = last_received || Json::parse(r.body)["data"]["name"].get<std::string>().starts_with(last_name);
  if (!last_received) {
    EXPECT_EQ(status_of(hook), "failed") << received.size() << " of " << kEvents << " received";
  }
  // Later events that are delivered read "success" again.
  slow.set_delay(0ms);
  create_all(1, "After");
  ASSERT_TRUE(drained(30s));
  EXPECT_EQ(status_of(hook), "success");
}

// Behind a backlog to a receiver that never answers and two 3 s receivers, test deliveries
// answer with their own outcome within seconds, none refused.
TEST_F(WebhookTurns, ATestDeliveryGoesBeforeQueuedEvents) {
  WebhookReceiver dead(WebhookReceiver::Mode::Hang), slow_a, slow_b, fine, broken(WebhookReceiver::Mode::Error);
  ASSERT_EQ(dead.error() + slow_a.error() + slow_b.error() + fine.error() + broken.error(), "");
  slow_a.set_delay(3s);
  slow_b.set_delay(3s);
  auto m = admin();
  for (auto* r : {&dead, &slow_a, &slow_b}) add_webhook(m, r->url(), R"(["saved_search_created"])");
  sign_in(m);
  create_all(20, "Backlog");
  ASSERT_GT(deliveries()->pending(), 30u);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(expect_test_answers({{&fine, "true"},
                                               {&broken, R"("HTTP 500 Internal Server Error: receiver broke")"},
                                               {&fine, "true"},
                                               {&fine, "true"}},
                                              20s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(fine.count(), 3u);
  EXPECT_EQ(broken.count(), 1u);
}

}  // namespace
