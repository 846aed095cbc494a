// The queued webhook deliveries against real PostgreSQL rows and real receivers on loopback:
// turns for the connection slots, each webhook's order, the row read when a delivery's turn
// comes, receivers that never answer, the byte bounds and their refusals, and the close's
// records.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "codec/json.h"
#include "core/time.h"
#include "db/pg/pool.h"
#include "home_fixture.h"
#include "support/silent_peer.h"
#include "support/webhook_receiver.h"
#include "webhooks/deliveries.h"

namespace {

using namespace home_fixture;

// Four webhooks with three events each and two slots: each webhook gets its events in the
// order made, and a webhook whose delivery ended waits behind the others before its next.
TEST_F(DeliveriesTest, BusyWebhooksTakeTurnsForTheSlotsEachInItsOrder) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  receiver.set_delay(300ms);
  const auto tenant = users_fixture::add_tenant();
  constexpr int kHooks = 4, kEvents = 3;
  for (int i = 0; i < kHooks; ++i) hook(tenant, receiver.url(fmt::format("/h{}", i)), fmt::format("H{}", i));
  auto h = home({.connections = 2});
  for (int e = 0; e < kEvents; ++e) queue(*h, tenant, data(e), kHooks);
  ASSERT_TRUE(receiver.wait_for(kHooks * kEvents, 30s)) << receiver.count();

  const auto requests = receiver.requests();
  std::set<std::string> first_round;
  for (int i = 0; i < kHooks; ++i) first_round.insert(requests[i].path);
  EXPECT_EQ(first_round.size(), static_cast<std::size_t>(kHooks)) << "a webhook went again before the others' turn";
  std::map<std::string, std::vector<int>> order;
  for (const auto& r : requests) order[r.path].push_back(Json::parse(r.body)["data"]["n"].get<int>());
  for (const auto& [path, seen] : order) EXPECT_EQ(seen, (std::vector<int>{0, 1, 2})) << path;
}

// While a delivery ahead of it is in flight, the watched webhook is changed; its queued event
// obeys the row as it stands when its turn comes.
TEST_F(DeliveriesTest, AQueuedEventGoesToTheWebhookAsItStandsWhenItsTurnComes) {
  using Change = std::function<void(const std::string& id, const std::string& new_url)>;
  auto sql = [](std::string statement) -> Change {
    return [statement](const std::string& id, const std::string&) { users_fixture::exec(statement, db::pg::Params().add(id)); };
  };
  const struct {
    const char* what;
    Change change;
    const char* line;  // the one line of an event not sent; none when it is sent
  } cases[] = {
      {"deleted", sql("DELETE FROM webhooks WHERE id = $1"), "the webhook was deleted"},
      {"disabled", sql("UPDATE webhooks SET enabled = false WHERE id = $1"), "the webhook is disabled"},
      {"no longer subscribed", sql(R"(UPDATE webhooks SET events = '["lead_claimed"]' WHERE id = $1)"),
       "the webhook no longer subscribes to it"},
      {"re-addressed with a new secret",
       [](const std::string& id, const std::string& url) {
         users_fixture::exec("UPDATE webhooks SET url = $2, secret = $3 WHERE id = $1",
                             db::pg::Params().add(id).add(url).add(encrypted_secret("new-secret")));
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebhookReceiver gate, old_address, new_address;
    ASSERT_EQ(gate.error() + old_address.error() + new_address.error(), "");
    gate.hold();  // until the row changed
    const auto tenant = users_fixture::add_tenant();
    auto watched = hook(tenant, old_address.url(), "Watched", "old-secret");
    hook(tenant, gate.url(), "Gate");
    auto h = home({.connections = 1});
    testing::internal::CaptureStderr();
    queue(*h, tenant, data(1), 1);
    ASSERT_TRUE(gate.wait_for(1, 10s));
    c.change(watched, new_address.url());
    gate.release();
    EXPECT_TRUE(h->idle_by(Clock::now() + 30s));
    auto log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(old_address.count(), 0u);
    if (c.line) {
      EXPECT_EQ(new_address.count(), 0u);
      EXPECT_EQ(lines_about(log, watched, c.line), 1u) << log;
    } else {
      ASSERT_EQ(new_address.count(), 1u);
      const auto r = new_address.requests()[0];
      EXPECT_EQ(r.header("X-Webhook-Signature"), hmac_sha256("new-secret", r.body));
      EXPECT_EQ(status_of(watched), "success");
    }
    EXPECT_EQ(log.find("-secret"), std::string::npos) << log;
  }
}

// Tenant A's ten webhooks to a peer that never answers, eight events each, on one database
// thread: A's other webhook and tenant B's still get all their events within seconds.
TEST_F(DeliveriesTest, ReceiversThatNeverAnswerHoldNoOtherWebhook) {
  test_support::SilentPeer silent;
  WebhookReceiver beside, other_tenant;
  ASSERT_EQ(silent.error() + beside.error() + other_tenant.error(), "");
  const auto a = users_fixture::add_tenant(), b = users_fixture::add_tenant();
  constexpr int kHung = 10;
  for (int i = 0; i < kHung; ++i) hook(a, fmt::format("http://{}/h{}", silent.address(), i), fmt::format("Hung {}", i));
  hook(a, beside.url(), "Beside", std::nullopt, R"(["saved_search_deleted"])");
  hook(b, other_tenant.url(), "Other tenant");
  auto h = home({.db_threads = 1});
  for (int e = 0; e < 8; ++e) queue(*h, a, data(e), kHung);
  for (int i = 0; i < 1000 && silent.connections() < kHung; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(silent.connections(), static_cast<std::size_t>(kHung));

  const auto started = Clock::now();
  for (int e = 0; e < 10; ++e) {
    queue(*h, a, data(e), 0, webhooks::WebhookEvent::SavedSearchDeleted);
    queue(*h, b, data(e), 0);
  }
  EXPECT_TRUE(beside.wait_for(10, 15s)) << beside.count() << " of 10";
  EXPECT_TRUE(other_tenant.wait_for(10, 15s)) << other_tenant.count() << " of 10";
  EXPECT_LT(Clock::now() - started, 15s);
  testing::internal::CaptureStderr();
  h->close(Clock::now() + 2s);
  testing::internal::GetCapturedStderr();
}

// The one connection held by another tenant's delivery, so the events below wait, and no room
// for larger events to wait for it. An event is counted once for its two webhooks; an event
// larger than the share waits beside the shares and the total, one of each tenant at a time; a
// refused event is logged with the bound that was full and leaves its webhooks "failed".
TEST_F(DeliveriesTest, AnEventsBytesAreCountedOnceAndALargerOneWaitsBesideTheShares) {
  WebhookReceiver gate, t_receiver, u_receiver, v_receiver, w_receiver;
  ASSERT_EQ(gate.error() + t_receiver.error() + u_receiver.error() + v_receiver.error() + w_receiver.error(), "");
  gate.hold();
  const auto g = users_fixture::add_tenant(), t = users_fixture::add_tenant(), u = users_fixture::add_tenant(),
             v = users_fixture::add_tenant(), w = users_fixture::add_tenant();
  hook(g, gate.url(), "Gate");
  const std::vector<std::string> t_hooks{hook(t, t_receiver.url("/t1"), "T1"), hook(t, t_receiver.url("/t2"), "T2")};
  const std::vector<std::string> u_hooks{hook(u, u_receiver.url("/u1"), "U1"), hook(u, u_receiver.url("/u2"), "U2")};
  const auto v_hook = hook(v, v_receiver.url(), "V");
  const auto w_hook = hook(w, w_receiver.url(), "W");
  // 64 KiB a tenant, 300 KiB in all.
  auto h = home({.connections = 1, .total_bytes = 300 << 10, .tenant_bytes = 64 << 10, .waiting_bytes = 0},
                {.timeout = 60s});
  queue(*h, g, data(0), 1);
  ASSERT_TRUE(gate.wait_for(1, 10s));

  testing::internal::CaptureStderr();
  queue(*h, t, data(1, 40'000), 2);   // about 41 KiB once, 81 KiB if counted per webhook
  queue(*h, t, data(2, 20'000), 2);   // fits beside it when counted once
  queue(*h, t, data(3, 5'000), 2);    // the share is full: marks
  queue(*h, u, data(4, 240'000), 2);  // larger than the share: beside the shares
  queue(*h, u, data(5, 100), 2);      // fits the share it left free
  queue(*h, u, data(6, 100'000), 2);  // a second larger one of its tenant: marks
  queue(*h, v, data(7, 5'000), 1);    // fits the total beside U's larger event
  queue(*h, w, data(8, 100'000), 1);  // U's 235 KiB leave the larger events' room no 98 KiB
  gate.release();
  EXPECT_TRUE(h->idle_by(Clock::now() + 60s));
  auto log = testing::internal::GetCapturedStderr();

  auto received = [](const WebhookReceiver& r) {
    std::multiset<std::pair<std::string, int>> got;
    for (const auto& q : r.requests()) got.insert({q.path, Json::parse(q.body)["data"]["n"].get<int>()});
    return got;
  };
  using Got = std::multiset<std::pair<std::string, int>>;
  EXPECT_EQ(received(t_receiver), (Got{{"/t1", 1}, {"/t1", 2}, {"/t2", 1}, {"/t2", 2}}));
  EXPECT_EQ(received(u_receiver), (Got{{"/u1", 4}, {"/u1", 5}, {"/u2", 4}, {"/u2", 5}}));
  for (const auto& q : u_receiver.requests()) {
    if (Json::parse(q.body)["data"]["n"] == 4) EXPECT_GT(q.body.size(), 240'000u);
  }
  EXPECT_EQ(received(v_receiver), (Got{{"/hook", 7}}));
  EXPECT_EQ(w_receiver.count(), 0u);
  for (const auto& id : t_hooks) EXPECT_EQ(lines_about(log, id, "its tenant's share of the delivery queue is full"), 2u) << log;
  for (const auto& id : u_hooks) EXPECT_EQ(lines_about(log, id, "its tenant's share of the delivery queue is full"), 2u) << log;
  EXPECT_EQ(lines_about(log, v_hook, "full"), 0u) << log;
  EXPECT_EQ(lines_about(log, w_hook, "the delivery queue is full"), 2u) << log;
  for (const auto& id : {t_hooks[0], t_hooks[1], u_hooks[0], u_hooks[1], w_hook}) EXPECT_EQ(status_of(id), "failed") << id;
  EXPECT_EQ(status_of(v_hook), "success");
}

// With the production bounds, one tenant's event larger than the whole bound held in flight by
// its receiver: the events of that tenant's other webhook and of another tenant still arrive
// meanwhile; another larger event finds no room beside it and waits for it; the large one then
// arrives whole, and the waiting one after it.
TEST_F(DeliveriesTest, WhileAnEventLargerThanTheTotalIsInFlightTheOthersAreDelivered) {
  WebhookReceiver big, beside, other, other_export;
  ASSERT_EQ(big.error() + beside.error() + other.error() + other_export.error(), "");
  big.hold();
  const auto a = users_fixture::add_tenant(), b = users_fixture::add_tenant();
  const auto big_hook = hook(a, big.url(), "Export", std::nullopt, R"(["lead_exported"])");
  const auto beside_hook = hook(a, beside.url(), "Beside");
  const auto other_hook = hook(b, other.url(), "Other");
  const auto other_export_hook = hook(b, other_export.url(), "Other export", std::nullopt, R"(["lead_exported"])");
  auto h = home({}, {.timeout = 120s});
  const webhooks::DeliveryLimits bounds;
  testing::internal::CaptureStderr();
  queue(*h, a, data(0, bounds.total_bytes + (1 << 20)), 1, webhooks::WebhookEvent::LeadExported);
  ASSERT_TRUE(big.wait_for(1, 60s));
  ASSERT_GT(h->waiting_bytes(), bounds.total_bytes);

  // Each announced here in turn: delivered, or refused, before the next.
  constexpr int kOther = 13, kBeside = 5;
  using webhooks::WebhookEvent;
  for (int e = 1; e <= kOther; ++e) h->announce(b, WebhookEvent::SavedSearchCreated, data(e, 10'000), core::now_rfc3339());
  for (int e = 1; e <= kBeside; ++e) h->announce(a, WebhookEvent::SavedSearchCreated, data(e, 10'000), core::now_rfc3339());
  h->announce(b, WebhookEvent::LeadExported, data(99, bounds.tenant_bytes + 1000), core::now_rfc3339());
  EXPECT_TRUE(other.wait_for(kOther, 30s)) << other.count() << " of " << kOther;
  EXPECT_TRUE(beside.wait_for(kBeside, 30s)) << beside.count() << " of " << kBeside;
  EXPECT_EQ(big.count(), 1u);  // still held
  EXPECT_EQ(other_export.count(), 0u);
  big.release();
  EXPECT_TRUE(other_export.wait_for(1, 60s));
  EXPECT_TRUE(h->idle_by(Clock::now() + 60s));
  auto log = testing::internal::GetCapturedStderr();

  auto numbers = [](const WebhookReceiver& r) {
    std::vector<int> got;
    for (const auto& q : r.requests()) got.push_back(Json::parse(q.body)["data"]["n"].get<int>());
    return got;
  };
  std::vector<int> other_made(kOther), beside_made(kBeside);
  std::iota(other_made.begin(), other_made.end(), 1);
  std::iota(beside_made.begin(), beside_made.end(), 1);
  EXPECT_EQ(numbers(other), other_made);
  EXPECT_EQ(numbers(beside), beside_made);
  ASSERT_EQ(big.count(), 1u);
  EXPECT_GT(big.requests()[0].body.size(), bounds.total_bytes);
  ASSERT_EQ(other_export.count(), 1u);
  EXPECT_GT(other_export.requests()[0].at, big.requests()[0].at);
  EXPECT_EQ(log.find("queue is full"), std::string::npos) << log.substr(0, 3000);
  for (const auto& id : {big_hook, beside_hook, other_hook, other_export_hook}) EXPECT_EQ(status_of(id), "success") << id;
  EXPECT_EQ(h->waiting_bytes(), 0u);
}

// An event's bytes stay charged while its deliveries are in flight, and only then go; one larger
// than the share is charged whole, so the next large one of another tenant finds no room (and
// none to wait for it).
TEST_F(DeliveriesTest, AnEventIsChargedWholeUntilItsLastDeliveryEnded) {
  WebhookReceiver gate, a_receiver, b_receiver, c_receiver;
  ASSERT_EQ(gate.error() + a_receiver.error() + b_receiver.error() + c_receiver.error(), "");
  gate.hold();  // until the events below were queued
  const auto g = users_fixture::add_tenant(), a = users_fixture::add_tenant(), b = users_fixture::add_tenant(),
             c = users_fixture::add_tenant();
  hook(g, gate.url("/g1"), "G1");
  hook(g, gate.url("/g2"), "G2");
  const auto a_hook = hook(a, a_receiver.url(), "A");
  const auto b_hook = hook(b, b_receiver.url(), "B");
  hook(c, c_receiver.url(), "C");
  // 64 KiB a tenant, 300 KiB in all; two slots, both taken by the gate's event.
  auto h = home({.connections = 2, .total_bytes = 300 << 10, .tenant_bytes = 64 << 10, .waiting_bytes = 0});
  queue(*h, g, data(0, 20'000), 2);
  ASSERT_TRUE(gate.wait_for(2, 10s));
  const std::size_t gate_body = gate.requests()[0].body.size();
  EXPECT_GE(h->waiting_bytes(), gate_body) << "the event in flight is not charged";
  EXPECT_LT(h->waiting_bytes(), 2 * gate_body) << "its body is charged per webhook";

  testing::internal::CaptureStderr();
  queue(*h, a, data(1, 240'000), 1);  // four times the share, into an empty one
  EXPECT_GE(h->waiting_bytes(), gate_body + 240'000);
  queue(*h, b, data(2, 100'000), 1);  // A's leaves the larger events' room no 100 KB
  queue(*h, c, data(3, 5'000), 1);    // fits beside them
  gate.release();
  EXPECT_TRUE(h->idle_by(Clock::now() + 60s));
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h->waiting_bytes(), 0u);
  ASSERT_EQ(a_receiver.count(), 1u);
  EXPECT_GT(a_receiver.requests()[0].body.size(), 240'000u);
  EXPECT_EQ(b_receiver.count(), 0u);
  EXPECT_EQ(c_receiver.count(), 1u);
  EXPECT_EQ(lines_about(log, b_hook, "the delivery queue is full"), 2u) << log;
  EXPECT_EQ(status_of(a_hook), "success");
  EXPECT_EQ(status_of(b_hook), "failed");
}

// With the production bounds, an idle application delivers a 5 MB event (larger than a
// tenant's 4 MiB share) to both its webhooks, whole, and both read "success".
TEST_F(DeliveriesTest, AnEventLargerThanTheShareReachesEveryWebhookOfAnIdleApplication) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  const auto t = users_fixture::add_tenant();
  const std::vector<std::string> hooks{hook(t, receiver.url("/a"), "A", std::nullopt, R"(["lead_exported"])"),
                                       hook(t, receiver.url("/b"), "B", std::nullopt, R"(["lead_exported"])")};
  auto h = home();
  testing::internal::CaptureStderr();
  h->announce(t, webhooks::WebhookEvent::LeadExported, data(1, 5'000'000), core::now_rfc3339());
  EXPECT_TRUE(h->idle_by(Clock::now() + 60s));
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(receiver.count(), 2u) << log.substr(0, 3000);
  for (const auto& r : receiver.requests()) EXPECT_GT(r.body.size(), 5'000'000u) << r.path;
  for (const auto& id : hooks) EXPECT_EQ(status_of(id), "success") << id;
  EXPECT_EQ(log.find("not sent"), std::string::npos) << log.substr(0, 2000);
}

// A mark reached after its webhook was deleted changes no row: it is logged as not recorded.
TEST_F(DeliveriesTest, ARecordThatChangedNoRowIsNotLoggedAsRecorded) {
  WebhookReceiver gate, receiver;
  ASSERT_EQ(gate.error() + receiver.error(), "");
  gate.hold();  // until the webhook was deleted
  const auto g = users_fixture::add_tenant(), t = users_fixture::add_tenant();
  hook(g, gate.url(), "Gate");
  const auto watched = hook(t, receiver.url(), "Watched");
  auto h = home({.connections = 1, .tenant_bytes = 8 << 10});
  queue(*h, g, data(0), 1);
  ASSERT_TRUE(gate.wait_for(1, 10s));
  testing::internal::CaptureStderr();
  queue(*h, t, data(1, 6'000), 1);
  queue(*h, t, data(2, 6'000), 1);  // no room: a mark
  users_fixture::exec("DELETE FROM webhooks WHERE id = $1", db::pg::Params().add(watched));
  gate.release();
  EXPECT_TRUE(h->idle_by(Clock::now() + 30s));
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_about(log, watched, "NOT recorded as failed: the webhook no longer exists"), 1u) << log;
  EXPECT_EQ(log.find("Recorded as failed."), std::string::npos) << log;
  EXPECT_EQ(receiver.count(), 0u);
}

// The close with a delivery in flight: it returns by its deadline, and once that delivery
// ended too the webhook reads "failed", whether it ended before the deadline or after it. Each
// queued event has its line; the delivery in flight has one when nothing was queued behind it
// and it was still unanswered when the close sent its last records.
TEST_F(DeliveriesTest, TheClosesRecordIsTheLastWordOverADeliveryInFlight) {
  const struct {
    const char* what;
    std::chrono::milliseconds answer, deadline;
    int events;
  } cases[] = {
      {"ends before the deadline, events queued behind it", 1500ms, 4000ms, 3},
      {"ends after the deadline, events queued behind it", 2500ms, 1000ms, 3},
      {"ends after the deadline, nothing behind it", 2500ms, 1000ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebhookReceiver receiver;
    ASSERT_EQ(receiver.error(), "");
    receiver.set_delay(c.answer);
    const auto t = users_fixture::add_tenant();
    const auto watched = hook(t, receiver.url(), "Watched");
    auto h = home();
    for (int e = 0; e < c.events; ++e) queue(*h, t, data(e), 1);
    ASSERT_TRUE(receiver.wait_for(1, 10s));

    testing::internal::CaptureStderr();
    const auto started = Clock::now();
    h->close(started + c.deadline);
    const auto took = Clock::now() - started;
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, c.deadline + 1500ms);
    EXPECT_EQ(lines_about(log, watched, "the application stopped before it was sent. Recorded as failed."),
              static_cast<std::size_t>(c.events - 1))
        << log;
    EXPECT_EQ(lines_about(log, watched, "the application stopped before its receiver answered. Recorded as failed."),
              c.events == 1 ? 1u : 0u)
        << log;
    // The delivery in flight has ended (the receiver answered and its outcome had time to land).
    std::this_thread::sleep_until(receiver.requests()[0].at + c.answer + 1500ms);
    EXPECT_EQ(status_of(watched), "failed");
    EXPECT_EQ(receiver.count(), 1u);
  }
}

// Two webhooks with events queued behind another tenant's slow delivery; another session holds
// the first's row over the close. The second's record is taken by the deadline; the first's was
// sent (its outcome not known at the deadline) and lands once the row is free.
TEST_F(DeliveriesTest, EveryWebhooksRecordIsSentWhileAnotherRowIsLocked) {
  WebhookReceiver gate, first, second;
  ASSERT_EQ(gate.error() + first.error() + second.error(), "");
  gate.hold();  // through the close
  const auto g = users_fixture::add_tenant(), t = users_fixture::add_tenant();
  hook(g, gate.url(), "Gate");
  const auto held = hook(t, first.url(), "Held");
  const auto free = hook(t, second.url(), "Free");
  auto h = home({.connections = 1});
  queue(*h, g, data(0), 1);
  ASSERT_TRUE(gate.wait_for(1, 10s));
  for (int e = 0; e < 2; ++e) queue(*h, t, data(e), 2);

  auto other = db::pg::Pool::open(users_fixture::shared_db().url, {.max_connections = 1});
  ASSERT_TRUE(other) << other.error().message;
  std::optional<db::pg::Transaction> hold;
  {
    auto tx = (*other)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("SELECT id FROM webhooks WHERE id = $1 FOR UPDATE", db::pg::Params().add(held)));
    hold.emplace(std::move(*tx));
  }
  testing::internal::CaptureStderr();
  const auto started = Clock::now();
  h->close(started + 2s);
  const auto took = Clock::now() - started;
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 3500ms);
  EXPECT_EQ(lines_about(log, free, "Recorded as failed."), 2u) << log;
  EXPECT_EQ(lines_about(log, held, "Outcome of its record as failed not known"), 2u) << log;
  EXPECT_EQ(status_of(free), "failed");

  hold.reset();  // rolls back and frees the row
  EXPECT_EQ(status_becomes(held, "failed"), "failed");
  EXPECT_EQ(first.count() + second.count(), 0u);
  gate.release();
}

}  // namespace
