// The room of the delivery home seen from its events: an event waiting for its webhooks' read
// is charged against the bounds from then, and an event larger than a tenant's share that finds
// no room waits for it within the waiting events' bounds, entering it as it drains; only beyond
// those bounds is an event refused.
#include <gtest/gtest.h>

#include <numeric>

#include "home_fixture.h"
#include "support/pg_relay.h"
#include "webhooks/deliveries.h"

namespace {

using namespace home_fixture;
using webhooks::WebhookEvent;

// The event numbers each request to `receiver` carried, in arrival order.
std::vector<int> numbers(const WebhookReceiver& receiver) {
  std::vector<int> out;
  for (const auto& r : receiver.requests()) out.push_back(Json::parse(r.body)["data"]["n"].get<int>());
  return out;
}

// 64 KiB a tenant and 300 KiB in all; larger events wait for room up to 250 KiB a tenant and
// 300 KiB in all.
constexpr webhooks::DeliveryLimits kSmall{.total_bytes = 300 << 10,
                                          .tenant_bytes = 64 << 10,
                                          .waiting_bytes = 300 << 10,
                                          .tenant_waiting_bytes = 250 << 10};

class RoomTest : public DeliveriesTest {};

// With the database away, a tenant announces three events larger than its share and four that
// fit it: while they wait for their webhooks' read, the larger ones are held in the room or
// waiting for it and three small ones in the share, and the fourth small one is refused. Once
// the database is back, the receiver gets the six in the order made, and the refused one is
// logged with the bound that was full.
TEST_F(RoomTest, EventsWaitingForTheirReadAreChargedAndEnterTheRoomAsItDrains) {
  test_support::PgRelay relay(test_support::PgServer::get().port());
  ASSERT_NE(relay.port(), 0);
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  const auto t = users_fixture::add_tenant();
  const auto id = hook(t, receiver.url(), "Hook");
  auto pool = db::pg::Pool::open(relay.url_through(users_fixture::shared_db().url), {.max_connections = 4});
  ASSERT_TRUE(pool) << pool.error().message;
  auto h = home_on({*pool}, kSmall);
  relay.set_on(false);
  testing::internal::CaptureStderr();
  for (int n = 1; n <= 3; ++n) h->announce(t, WebhookEvent::SavedSearchCreated, data(n, 100'000), core::now_rfc3339());
  for (int n = 4; n <= 7; ++n) h->announce(t, WebhookEvent::SavedSearchCreated, data(n, 20'000), core::now_rfc3339());
  EXPECT_EQ(h->pending(), 0u);
  EXPECT_GE(h->waiting_bytes(), 3 * 100'000u + 3 * 20'000u) << "the events waiting for their read are not charged";
  EXPECT_LT(h->waiting_bytes(), 3 * 100'000u + 4 * 20'000u) << "the share holds more than it has";
  relay.set_on(true);
  EXPECT_TRUE(receiver.wait_for(6, 30s)) << receiver.count();
  EXPECT_TRUE(h->idle_by(Clock::now() + 30s));
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(numbers(receiver), (std::vector<int>{1, 2, 3, 4, 5, 6})) << log.substr(0, 3000);
  // Its refusal, then its mark's record.
  EXPECT_EQ(lines_about(log, id, "its tenant's share of the delivery queue is full"), 2u) << log.substr(0, 3000);
  EXPECT_EQ(lines_about(log, id, "not sent"), 2u) << log.substr(0, 3000);
  EXPECT_EQ(status_of(id), "failed");
  EXPECT_EQ(h->waiting_bytes(), 0u);
}

// While a tenant's large event goes to a receiver that reads it slowly, the tenant's next large
// events wait for the room instead of being refused, and arrive whole, in order, after it; one
// beyond the waiting events' bounds is refused with the bound that was full. Another tenant's
// large event meanwhile has its own room and arrives at once.
TEST_F(RoomTest, ATenantsNextLargeEventsWaitForTheRoomWithinTheirBound) {
  const struct {
    const char* what;
    webhooks::DeliveryLimits limits;
    std::size_t size;  // of each event's padding
    int events;        // of the tenant, all announced while its first is in flight
    int refused;       // the last ones refused
    const char* bound;
  } cases[] = {
      // The production bounds: 4 MiB a share, 32 MiB a tenant waiting for room.
      {"three exports of 5 MB", {}, 5'000'000, 3, 0, ""},
      {"beyond a tenant's waiting bound", kSmall, 100'000, 4, 1, "its tenant's share of the delivery queue is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebhookReceiver slow, other;
    ASSERT_EQ(slow.error() + other.error(), "");
    slow.set_read_rate(c.size / 2);  // each body takes about two seconds
    slow.hold();                     // and the first is answered once the others were queued
    const auto t = users_fixture::add_tenant(), u = users_fixture::add_tenant();
    const auto id = hook(t, slow.url(), "Slow", std::nullopt, R"(["lead_exported"])");
    const auto other_id = hook(u, other.url(), "Other", std::nullopt, R"(["lead_exported"])");
    auto h = home(c.limits, {.timeout = 120s});
    testing::internal::CaptureStderr();
    queue(*h, t, data(1, c.size), 1, WebhookEvent::LeadExported);
    for (int n = 2; n <= c.events; ++n) queue(*h, t, data(n, c.size), 1, WebhookEvent::LeadExported);
    queue(*h, u, data(100, c.size), 1, WebhookEvent::LeadExported);
    EXPECT_TRUE(other.wait_for(1, 30s));
    slow.release();
    EXPECT_TRUE(h->idle_by(Clock::now() + 90s));
    auto log = testing::internal::GetCapturedStderr();
    std::vector<int> made(c.events - c.refused);
    std::iota(made.begin(), made.end(), 1);
    EXPECT_EQ(numbers(slow), made) << log.substr(0, 3000);
    for (const auto& r : slow.requests()) EXPECT_GT(r.body.size(), c.size);
    // A refusal's line, then its mark's record.
    EXPECT_EQ(lines_about(log, id, "not sent"), 2u * c.refused) << log.substr(0, 3000);
    if (c.refused > 0) {
      EXPECT_EQ(lines_about(log, id, c.bound), 2u * c.refused) << log.substr(0, 3000);
    }
    EXPECT_EQ(status_of(id), c.refused > 0 ? "failed" : "success");
    EXPECT_EQ(status_of(other_id), "success");
    EXPECT_EQ(h->waiting_bytes(), 0u);
  }
}

}  // namespace
