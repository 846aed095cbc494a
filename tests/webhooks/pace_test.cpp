// A delivery's bounds against the pace of a real receiver on loopback: a large body taken at a
// steady rate gets through; a receiver that stops reading mid-body ends the delivery about the
// stall bound after its last byte moved (one that reads the body and never answers is held to
// the whole bound: proxy_wait_test.cpp).
#include <gtest/gtest.h>

#include "home_fixture.h"

namespace {

using namespace home_fixture;

constexpr std::size_t kMegabyte = 1'000'000;

// The production bounds: a 20,000-lead export's 18 MB event to a receiver reading 1 MB a second
// takes longer than the stall bound in all, and arrives whole, once, recorded a success.
TEST_F(DeliveriesTest, ALargeEventReachesAReceiverReadingAtASteadyRate) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  receiver.set_read_rate(kMegabyte);
  const auto tenant = users_fixture::add_tenant();
  const auto id = hook(tenant, receiver.url(), "Exports", std::nullopt, R"(["lead_exported"])");
  auto h = home();
  testing::internal::CaptureStderr();
  queue(*h, tenant, data(7, 18 * kMegabyte), 1, webhooks::WebhookEvent::LeadExported);
  EXPECT_EQ(status_becomes(id, "success", 60s), "success");
  EXPECT_TRUE(h->idle_by(Clock::now() + 10s));  // its lines follow the row's write
  auto log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  ASSERT_EQ(receiver.count(), 1u);
  const auto body = Json::parse(receiver.requests()[0].body);
  EXPECT_EQ(body["data"]["n"], 7);
  EXPECT_EQ(body["data"]["pad"].get<std::string>().size(), 18 * kMegabyte);
}

// A stall bound of 3 s given to the home, each receiver reading 1 MB a second for longer than
// that: the delivery fails about 3 s after the receiver's last read, not sooner and not at the
// minimum rate's bound in all (more than a minute for these bodies).
TEST_F(DeliveriesTest, AReceiverThatStallsEndsTheDeliveryAtTheStallBound) {
  constexpr auto kStall = 3s;
  struct Case {
    std::string name;
    std::size_t pad, stall_after;
    WebhookReceiver::Mode mode;
    bool whole;  // the receiver read the whole body
  } cases[] = {
      {"StopsReadingMidBody", 8 * kMegabyte, 4 * kMegabyte, WebhookReceiver::Mode::Ok, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookReceiver receiver(c.mode);
    ASSERT_EQ(receiver.error(), "");
    receiver.set_read_rate(kMegabyte);
    receiver.set_stall_after(c.stall_after);
    const auto tenant = users_fixture::add_tenant();
    const auto id = hook(tenant, receiver.url(), c.name);
    auto h = home({}, {.timeout = kStall});
    testing::internal::CaptureStderr();
    queue(*h, tenant, data(1, c.pad), 1);
    const bool read = receiver.wait_for(1, 60s);
    const auto status = status_becomes(id, "failed", 30s);
    const auto failed_at = Clock::now();
    EXPECT_TRUE(h->idle_by(Clock::now() + 10s));  // its lines follow the row's write
    auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read) << "the receiver did not read the body up to its stall";

    EXPECT_EQ(status, "failed");
    EXPECT_NE(log.find("Webhook " + c.name + " failed: Request failed: Operation timed out"), std::string::npos) << log;
    ASSERT_EQ(receiver.count(), 1u);
    const auto got = receiver.requests()[0];
    if (c.whole) {
      EXPECT_EQ(Json::parse(got.body)["data"]["pad"].get<std::string>().size(), c.pad);
    } else {
      EXPECT_GE(got.body.size(), c.stall_after);
      EXPECT_LT(got.body.size(), c.pad);
    }
    const auto after_last_read = failed_at - got.at;
    EXPECT_GE(after_last_read, kStall - 1s);
    EXPECT_LT(after_last_read, kStall + 4s);
  }
}

// A stall bound of 3 s and a floor of 512 KiB a second given to the home: a receiver that keeps
// reading a 4 MB body at 128 KiB a second (half a minute for all of it) never stalls, and the
// delivery still ends at the bound in all, 3 s plus the body at the floor's rate.
TEST_F(DeliveriesTest, AReceiverReadingBelowTheFloorEndsTheDeliveryAtTheWholeBound) {
  constexpr std::size_t kBody = 4 * kMegabyte, kFloor = 512 << 10;
  const auto whole = 3s + std::chrono::milliseconds(kBody * 1000 / kFloor);
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  receiver.set_read_rate(128 << 10);
  const auto tenant = users_fixture::add_tenant();
  const auto id = hook(tenant, receiver.url(), "Drip");
  auto h = home({}, {.timeout = 3s, .min_rate = kFloor});
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  queue(*h, tenant, data(1, kBody), 1);
  const auto status = status_becomes(id, "failed", whole + 20s);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(h->idle_by(Clock::now() + 10s));  // its lines follow the row's write
  auto log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, "failed");
  EXPECT_NE(log.find("Webhook Drip failed: Request failed: Operation timed out"), std::string::npos) << log;
  EXPECT_EQ(receiver.count(), 0u);  // the body never read whole
  EXPECT_GE(took, whole);
  EXPECT_LT(took, whole + 4s);
}

}  // namespace
