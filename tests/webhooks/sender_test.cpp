// Each webhook delivery leaves once, whatever the receiver does with the connection: two
// webhooks at one receiver host, one path answering 204 on a connection it keeps open and the
// other reading the whole request and closing the connection without an answer.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <thread>
#include <utility>

#include "codec/json.h"
#include "core/time.h"
#include "fixture.h"
#include "support/webhook_receiver.h"
#include "webhooks/deliveries.h"

namespace {

using codec::Json;
using test_support::WebhookReceiver;
using namespace webhook_fixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string status_of(const std::string& id) {
  return users_fixture::value("SELECT COALESCE(last_status, 'none') FROM webhooks WHERE id = $1",
                              db::pg::Params().add(id));
}

std::string encrypted_secret(const std::string& plain) {
  return crypto::encrypt_stored_value(plain, std::span<const std::uint8_t>{}).value().value();
}

class SenderTest : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    install_master_key();
    keys = fresh_keystore();
  }
  void TearDown() override { crypto::reset_master_key_for_tests(); }

  std::shared_ptr<keystore::Keystore> keys;
};

// The events alternate between the webhooks, each announced once the one before it ended, so
// every delivery to the closing path follows an answered one whose connection the receiver
// kept. Each event reaches each path once (by body and signature), signed with its webhook's
// secret, and the rows read as the receiver answered.
TEST_F(SenderTest, AnEventReachesItsReceiverOnceWhenTheConnectionClosesWithoutAnAnswer) {
  WebhookReceiver receiver(WebhookReceiver::Mode::NoContent, WebhookReceiver::Connections::Kept);
  ASSERT_EQ(receiver.error(), "");
  receiver.set_mode_for("/dropped", WebhookReceiver::Mode::Drop);
  const auto tenant = users_fixture::add_tenant();
  const std::string kept = insert_webhook(tenant, "Kept", receiver.url("/kept"), encrypted_secret("kept-secret"),
                                          true, R"(["saved_search_created"])", "2025-01-01T00:00:00+00:00");
  const std::string dropped =
      insert_webhook(tenant, "Dropped", receiver.url("/dropped"), encrypted_secret("dropped-secret"), true,
                     R"(["saved_search_deleted"])", "2025-01-01T00:01:00+00:00");
  webhooks::Deliveries home(users_fixture::shared_db().app, keys);

  constexpr int kEvents = 10;
  for (int n = 0; n < kEvents; ++n) {
    for (auto event : {webhooks::WebhookEvent::SavedSearchCreated, webhooks::WebhookEvent::SavedSearchDeleted}) {
      home.announce(tenant, event, Json{{"n", n}}, core::now_rfc3339());
      ASSERT_TRUE(home.idle_by(Clock::now() + 30s)) << "event " << n;
    }
  }
  // A request sent again would arrive meanwhile.
  std::this_thread::sleep_for(500ms);

  const std::map<std::string, std::string> secret_of = {{"/kept", "kept-secret"}, {"/dropped", "dropped-secret"}};
  std::map<std::string, std::map<std::pair<std::string, std::string>, int>> arrivals;  // path -> (body, signature)
  for (const auto& r : receiver.requests()) {
    const std::string signature = r.header("X-Webhook-Signature").value_or("");
    ASSERT_TRUE(secret_of.contains(r.path)) << r.path;
    EXPECT_EQ(signature, hmac_sha256(secret_of.at(r.path), r.body)) << r.path;
    ++arrivals[r.path][{r.body, signature}];
  }
  for (const auto& [path, secret] : secret_of) {
    SCOPED_TRACE(path);
    EXPECT_EQ(arrivals[path].size(), static_cast<std::size_t>(kEvents));
    std::map<int, int> times_of_event;
    for (const auto& [request, times] : arrivals[path]) {
      EXPECT_EQ(times, 1) << "sent " << times << " times: " << request.first;
      ++times_of_event[Json::parse(request.first)["data"]["n"].get<int>()];
    }
    for (int n = 0; n < kEvents; ++n) EXPECT_EQ(times_of_event[n], 1) << "event " << n;
  }
  EXPECT_EQ(status_of(kept), "success");
  EXPECT_EQ(status_of(dropped), "failed");
}

}  // namespace
