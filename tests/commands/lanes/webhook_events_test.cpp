// Webhook events past the producers that wait for their deliveries, at real loopback receivers
// that answer slowly: a burst is delivered whole from the webhook lane's queue, and an event the
// lane cannot take or still holds at exit is recorded as a failed delivery and logged with
// its tenant and webhook.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "../claimed_leads/claimed_fixture.h"
#include "commands/lanes.h"
#include "core/time.h"
#include "support/webhook_receiver.h"
#include "support/invoke.h"

namespace {

using namespace claimed_fixture;
using codec::Json;
using test_support::WebhookReceiver;
using namespace std::chrono_literals;

std::string add_webhook(const Member& m, const std::string& url, const std::string& events,
                        const std::optional<std::string>& secret) {
  std::string id = core::random_uuid();
  exec("INSERT INTO webhooks (id, tenant_id, name, url, secret, enabled, events, created_at, updated_at) "
       "VALUES ($1, $2, $3, $4, $5, true, $6, $7, $7)",
       db::pg::Params().add(id).add(m.tenant_id).add("hook " + id.substr(0, 8)).add(url).add(secret).add(events)
           .add(core::now_rfc3339()));
  return id;
}

std::string status_of(const std::string& webhook_id) {
  return value("SELECT COALESCE(last_status, 'none') FROM webhooks WHERE id = $1", db::pg::Params().add(webhook_id));
}

class WebhookEvents : public CommandsTest {
 protected:
  std::future<shell::Reply> invoke(const std::string& command, const std::string& arguments) {
    return test_support::invoke(d, command, arguments);
  }
  static std::string search(const std::string& name) {
    return codec::dump(Json{{"name", name}, {"filters", Json::object()}});
  }
};

TEST_F(WebhookEvents, ABurstToASlowReceiverIsDeliveredWhole) {
  WebhookReceiver slow;
  ASSERT_EQ(slow.error(), "");
  slow.set_delay(1s);
  auto t = add_member();
  auto hook = add_webhook(t, slow.url(), R"(["saved_search_created"])", "s3cret");
  sign_in(t);

  constexpr std::size_t kEvents = 200;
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

  // 200 deliveries of 1 s each, 4 at once from the queue: about 50 s.
  ASSERT_TRUE(slow.wait_for(kEvents, 300s)) << slow.count() << " of " << kEvents;
  auto& lane = app.lane(commands::kWebhookLaneName, commands::kWebhookLane);
  for (int i = 0; i < 3000 && (lane.load() > 0 || lane.waiting_event_bytes() > 0); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);
  std::multiset<std::string> delivered;
  for (const auto& request : slow.requests()) delivered.insert(Json::parse(request.body)["data"]["search_id"].get<std::string>());
  EXPECT_EQ(delivered, std::multiset<std::string>(created.begin(), created.end()));
  EXPECT_EQ(status_of(hook), "success");
}

// Two producers wait on a receiver that answers in 3 s; the deletion announced meanwhile goes to
// the webhook lane, which cannot deliver it: its webhook reads "failed" and was never called.
TEST_F(WebhookEvents, AnEventTheLaneCannotDeliverIsRecordedAsFailed) {
  const struct {
    const char* what;
    shell::LaneSpec lane;
    bool exit;  // the application exits while the event waits
  } cases[] = {
      {"no room for its bytes", {4, 16, "busy", 30s, 1}, false},
      {"left queued at exit", {1, 16, "busy", 30s, 1 << 20}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell::App app{6};
    shell::Dispatcher d{app};
    app.manage(this->app.state<AppState>());
    commands::register_saved_searches_commands(d);
    app.lane(commands::kWebhookLaneName, c.lane);
    auto run = [&d](const std::string& command, const std::string& arguments) {
      return test_support::invoke(d, command, arguments);
    };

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
    add_webhook(t, slow.url(), R"(["saved_search_created"])", std::nullopt);

    // The two producers that may wait are waiting, and before an exit the lane's thread is busy.
    std::vector<std::future<shell::Reply>> creations;
    const std::size_t busy = c.exit ? 3 : 2;
    for (std::size_t i = 0; i < busy; ++i) {
      creations.push_back(run("create_saved_search", search(fmt::format("Slow {}", i))));
      ASSERT_TRUE(slow.wait_for(i + 1, 20s));
    }

    testing::internal::CaptureStderr();
    auto removed = d.call("delete_saved_search", codec::dump(Json{{"searchId", kept_id}}));
    if (c.exit) app.close_lane_events(std::chrono::steady_clock::now() + 5s);
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(removed.ok) << removed.body;
    EXPECT_EQ(removed.body, "true");
    EXPECT_EQ(status_of(watched), "failed");
    EXPECT_EQ(deletions.count(), 0u);
    EXPECT_NE(log.find(t.tenant_id), std::string::npos) << log;
    EXPECT_NE(log.find(watched), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    for (auto& creation : creations) EXPECT_EQ(creation.wait_for(60s), std::future_status::ready);
  }
}

}  // namespace
