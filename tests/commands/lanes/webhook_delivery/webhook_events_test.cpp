// Queued webhook events, at real loopback receivers that answer slowly: a burst is delivered
// whole, a queued event's envelope keeps the time it was made, and an event with no room or still
// queued at exit is recorded as a failed delivery and logged with its tenant and webhook.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>

#include "core/time.h"
#include "support/webhook_receiver.h"
#include "../webhook_fixture.h"

namespace {

using namespace webhook_lane_fixture;
using test_support::WebhookReceiver;
using namespace std::chrono_literals;

class WebhookEvents : public WebhookLaneTest {};

TEST_F(WebhookEvents, ABurstToASlowReceiverIsDeliveredWhole) {
  WebhookReceiver slow;
  ASSERT_EQ(slow.error(), "");
  slow.set_delay(500ms);
  auto t = add_member();
  auto hook = add_webhook(t, slow.url(), R"(["saved_search_created"])", "s3cret");
  sign_in(t);

  constexpr std::size_t kEvents = 60;
  std::vector<std::future<shell::Reply>> answers;
  for (std::size_t i = 0; i < kEvents; ++i) answers.push_back(invoke("create_saved_search", search(fmt::format("Burst {}", i))));
  std::set<std::string> created;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
    auto r = answer.get();
    ASSERT_TRUE(r.ok) << r.body;
    created.insert(Json::parse(r.body)["id"].get<std::string>());
  }
  ASSERT_EQ(created.size(), kEvents);

  // One delivery of 0.5 s at a time to the one webhook: about 30 s.
  ASSERT_TRUE(slow.wait_for(kEvents, 300s)) << slow.count() << " of " << kEvents;
  ASSERT_TRUE(drained(30s));
  std::multiset<std::string> delivered;
  for (const auto& request : slow.requests()) delivered.insert(Json::parse(request.body)["data"]["search_id"].get<std::string>());
  EXPECT_EQ(delivered, std::multiset<std::string>(created.begin(), created.end()));
  EXPECT_EQ(status_of(hook), "success");
}

// Events queued behind a 2 s receiver: each envelope's "timestamp" is when its command made it
// (before it answered), not when it was sent, seconds later.
TEST_F(WebhookEvents, AQueuedEventKeepsTheTimeItWasMade) {
  WebhookReceiver slow;
  ASSERT_EQ(slow.error(), "");
  slow.set_delay(2s);
  auto t = add_member();
  add_webhook(t, slow.url(), R"(["saved_search_created"])");
  sign_in(t);
  constexpr int kEvents = 5;
  std::vector<std::future<shell::Reply>> answers;
  for (int i = 0; i < kEvents; ++i) answers.push_back(invoke("create_saved_search", search(fmt::format("Timed {}", i))));
  std::map<std::string, std::time_t> answered;  // id: the wall clock's second when it answered
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    auto r = answer.get();
    ASSERT_TRUE(r.ok) << r.body;
    answered[Json::parse(r.body)["id"].get<std::string>()] = std::time(nullptr);
  }
  ASSERT_TRUE(slow.wait_for(kEvents, 60s));
  auto seconds_of = [](const std::string& text) {
    std::tm tm{};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
    EXPECT_TRUE(text.ends_with("+00:00")) << text;
    return timegm(&tm);
  };
  // The receiver's arrival times on the wall clock.
  const auto steady_now = std::chrono::steady_clock::now();
  const std::time_t wall_now = std::time(nullptr);
  auto wall = [&](std::chrono::steady_clock::time_point at) {
    return wall_now - std::chrono::duration_cast<std::chrono::seconds>(steady_now - at).count();
  };
  std::time_t longest_wait = 0;
  for (const auto& request : slow.requests()) {
    auto body = Json::parse(request.body);
    const auto stamped = seconds_of(body["timestamp"].get<std::string>());
    auto it = answered.find(body["data"]["search_id"].get<std::string>());
    ASSERT_NE(it, answered.end());
    EXPECT_LE(stamped, it->second) << request.body;
    longest_wait = std::max(longest_wait, wall(request.at) - stamped);
  }
  // One delivery of 2 s at a time: the last was sent 8 s after it was made.
  EXPECT_GE(longest_wait, 5);
}

// The deletion announced while there is no room for it, or still queued when the application's
// exit closes the deliveries, is never sent, and its webhook reads "failed".
TEST_F(WebhookEvents, AnEventTheLaneCannotDeliverIsRecordedAsFailed) {
  const struct {
    const char* what;
    webhooks::DeliveryLimits limits;
    bool exit;  // the application exits while the event waits behind a slow delivery
  } cases[] = {
      {"no room for its bytes", {.connections = 1, .tenant_bytes = 1, .waiting_bytes = 0}, false},
      {"left queued at exit", {.connections = 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell::App app{6};
    shell::Dispatcher d{app};
    auto state = this->app.state<AppState>();
    app.manage(state);
    auto deliveries = std::make_shared<webhooks::Deliveries>(state->app_db, state->keystore, *state->webhook_client, c.limits);
    app.manage(deliveries);
    commands::register_saved_searches_commands(d);

    WebhookReceiver slow, deletions;
    ASSERT_EQ(slow.error() + deletions.error(), "");
    slow.set_delay(3s);
    auto t = add_member();
    const std::string secret = "never-in-a-log-" + core::random_uuid();
    auto watched = add_webhook(t, deletions.url(), R"(["saved_search_deleted"])", secret);
    sign_in(t);
    auto kept = d.call("create_saved_search", search("Kept"));
    ASSERT_TRUE(kept.ok) << kept.body;
    const auto kept_id = Json::parse(kept.body)["id"].get<std::string>();
    add_webhook(t, slow.url(), R"(["saved_search_created"])");

    // The one connection is delivering to the slow receiver with one more delivery queued
    // behind it (filling a share of one byte), and their two producers wait for them.
    std::vector<std::future<shell::Reply>> creations;
    for (int i = 0; i < 2; ++i) creations.push_back(test_support::invoke(d, "create_saved_search", search("Slow")));
    ASSERT_TRUE(slow.wait_for(1, 20s));
    for (int i = 0; i < 500 && deliveries->pending() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(deliveries->pending(), 2u);

    testing::internal::CaptureStderr();
    auto removed = d.call("delete_saved_search", codec::dump(Json{{"searchId", kept_id}}));
    if (c.exit) deliveries->close(std::chrono::steady_clock::now() + 5s);
    for (int i = 0; i < 1500 && deliveries->pending() > (c.exit ? 1u : 0u); ++i) std::this_thread::sleep_for(20ms);
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(removed.ok) << removed.body;
    EXPECT_EQ(removed.body, "true");
    EXPECT_EQ(status_of(watched), "failed");
    EXPECT_EQ(deletions.count(), 0u);
    EXPECT_NE(log.find(t.tenant_id), std::string::npos) << log;
    EXPECT_NE(log.find(watched), std::string::npos) << log;
    EXPECT_NE(log.find("Recorded as failed."), std::string::npos) << log;
    EXPECT_EQ(log.find("NOT recorded"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    for (auto& creation : creations) EXPECT_EQ(creation.wait_for(60s), std::future_status::ready);
  }
}

}  // namespace
