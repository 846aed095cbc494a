// Webhook deliveries seen from outside: through the webhook, saved-search and export commands,
// real loopback receivers (slow ones, and peers that never answer) and the webhook rows in
// PostgreSQL. A queued event goes to its webhook as the webhook stands when its turn comes;
// receivers that never answer hold no other webhook; an event of any size is delivered whole.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <memory>
#include <set>

#include "../../export/export_fixture.h"
#include "crypto/crypto.h"
#include "support/silent_peer.h"
#include "support/webhook_receiver.h"
#include "../webhook_fixture.h"

namespace {

using namespace webhook_lane_fixture;
using test_support::SilentPeer;
using test_support::WebhookReceiver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`, by OpenSSL.
std::string hmac_signature(const std::string& secret, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Polls `done` every 50 ms until it holds (true) or `until` passes (false).
template <class F>
bool poll_until(Clock::time_point until, F done) {
  for (;;) {
    if (done()) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

class WebhookDelivery : public WebhookLaneTest {
 protected:
  // create_webhook stores the secret encrypted.
  void SetUp() override {
    WebhookLaneTest::SetUp();
    ASSERT_TRUE(crypto::init_master_key_from("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  }
  void TearDown() override {
    crypto::reset_master_key_for_tests();
    WebhookLaneTest::TearDown();
  }

  // A webhook made by the signed-in administrator through create_webhook; answers its id.
  std::string create_hook(const std::string& name, const std::string& url, const std::optional<std::string>& secret,
                          const std::vector<std::string>& events = {"saved_search_created"}) {
    Json request = {{"name", name}, {"url", url}, {"secret", secret ? Json(*secret) : Json(nullptr)}, {"events", events}};
    auto r = d.call("create_webhook", codec::dump(Json{{"request", request}}));
    EXPECT_TRUE(r.ok) << r.body;
    return r.ok ? Json::parse(r.body)["id"].get<std::string>() : std::string();
  }

  // Sends `n` create_saved_search calls at once and waits for every answer; answers the ids.
  std::vector<std::string> create_searches(int n, const std::string& prefix) {
    std::vector<std::future<shell::Reply>> answers;
    for (int i = 0; i < n; ++i) answers.push_back(invoke("create_saved_search", search(fmt::format("{} {}", prefix, i))));
    std::vector<std::string> ids;
    for (auto& answer : answers) {
      EXPECT_EQ(answer.wait_for(120s), std::future_status::ready);
      if (answer.wait_for(0s) != std::future_status::ready) continue;
      auto r = answer.get();
      EXPECT_TRUE(r.ok) << r.body;
      if (r.ok) ids.push_back(Json::parse(r.body)["id"].get<std::string>());
    }
    return ids;
  }

  // Sends every call at once and waits for each answer, which must be `true`.
  void call_all_true(const std::string& command, const std::vector<std::string>& arguments) {
    std::vector<std::future<shell::Reply>> answers;
    for (const auto& a : arguments) answers.push_back(invoke(command, a));
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
      auto r = answer.get();
      EXPECT_EQ(r.body, "true");
    }
  }

  // The saved-search ids of the events a receiver got.
  static std::multiset<std::string> search_ids(const WebhookReceiver& receiver) {
    std::multiset<std::string> out;
    for (const auto& request : receiver.requests()) out.insert(Json::parse(request.body)["data"]["search_id"].get<std::string>());
    return out;
  }

  // Peers that never answer, one webhook of the signed-in administrator at each, and `events`
  // saved searches made for them; returns once the first delivery is held.
  std::vector<std::unique_ptr<SilentPeer>> hang_webhooks(int webhooks, int events) {
    std::vector<std::unique_ptr<SilentPeer>> peers;
    for (int i = 0; i < webhooks; ++i) {
      peers.push_back(std::make_unique<SilentPeer>());
      EXPECT_EQ(peers.back()->error(), "");
      create_hook(fmt::format("Hung {}", i), "http://" + peers.back()->address() + "/hook", "hung-secret");
    }
    EXPECT_EQ(create_searches(events, "Hung").size(), static_cast<std::size_t>(events));
    auto held = [&] {
      for (const auto& p : peers)
        if (p->connections() > 0) return true;
      return false;
    };
    EXPECT_TRUE(poll_until(Clock::now() + 20s, held)) << "no delivery reached a peer that never answers";
    return peers;
  }
};

// Three webhooks, 20 events each, queued behind 1 s receivers. Then one webhook is deleted, one
// disabled, one given a new URL and secret: after each command answers, at most the delivery in
// flight reaches the old address, and the re-addressed webhook's other events reach its new
// URL signed with the new secret.
TEST_F(WebhookDelivery, AQueuedEventGoesToTheWebhookAsItStandsWhenItsTurnComes) {
  WebhookReceiver deleted, disabled, moved, moved_to;
  ASSERT_EQ(deleted.error() + disabled.error() + moved.error() + moved_to.error(), "");
  for (auto* slow : {&deleted, &disabled, &moved}) slow->set_delay(1s);
  auto m = admin();
  sign_in(m);
  const std::string old_secret = "old-" + core::random_uuid(), new_secret = "new-" + core::random_uuid();
  const auto deleted_id = create_hook("Deleted", deleted.url(), old_secret);
  const auto disabled_id = create_hook("Disabled", disabled.url(), old_secret);
  const auto moved_id = create_hook("Moved", moved.url(), old_secret);
  ASSERT_FALSE(deleted_id.empty() || disabled_id.empty() || moved_id.empty());

  constexpr std::size_t kEvents = 20;
  const auto made = create_searches(kEvents, "Queued");
  ASSERT_EQ(made.size(), kEvents);
  for (auto* slow : {&deleted, &disabled, &moved}) ASSERT_LT(slow->count(), kEvents / 2) << "the events were not queued";

  auto update = [](const std::string& id, const std::string& name, const std::string& url, const std::string& secret,
                   bool enabled) {
    return codec::dump(Json{{"request",
                             {{"id", id}, {"name", name}, {"url", url}, {"secret", secret}, {"enabled", enabled},
                              {"events", {"saved_search_created"}}}}});
  };
  const struct {
    const char* what;
    WebhookReceiver* old_address;
    std::string command, arguments;
  } changes[] = {
      {"deleted", &deleted, "delete_webhook", codec::dump(Json{{"webhookId", deleted_id}})},
      {"disabled", &disabled, "update_webhook", update(disabled_id, "Disabled", disabled.url(), old_secret, false)},
      {"re-addressed", &moved, "update_webhook", update(moved_id, "Moved", moved_to.url(), new_secret, true)},
  };
  std::size_t at_answer[std::size(changes)];
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    auto r = d.call(changes[i].command, changes[i].arguments);
    at_answer[i] = changes[i].old_address->count();
    EXPECT_EQ(r.body, "true") << changes[i].what;
  }

  // Every event of the re-addressed webhook arrives once, at one address or the other; then a
  // few seconds more, in which 1 s deliveries still going to an old address would show.
  EXPECT_TRUE(poll_until(Clock::now() + 90s, [&] { return moved.count() + moved_to.count() >= kEvents; }))
      << moved.count() << " at the old address and " << moved_to.count() << " at the new one of " << kEvents;
  std::this_thread::sleep_for(4s);

  for (std::size_t i = 0; i < std::size(changes); ++i)
    EXPECT_LE(changes[i].old_address->count(), at_answer[i] + 1)
        << changes[i].what << ": " << changes[i].old_address->count() << " of " << kEvents << " reached the old address, "
        << at_answer[i] << " of them before the change answered";

  auto everywhere = search_ids(moved);
  everywhere.merge(search_ids(moved_to));
  EXPECT_EQ(everywhere, std::multiset<std::string>(made.begin(), made.end()));
  for (const auto& [receiver, secret, where] : {std::tuple{&moved, old_secret, "old address"},
                                                std::tuple{&moved_to, new_secret, "new address"}})
    for (const auto& request : receiver->requests())
      EXPECT_EQ(request.header("X-Webhook-Signature").value_or("none"), hmac_signature(secret, request.body))
          << "at the " << where << ": " << request.body;
}

// Tenant A's ten webhooks at peers that never answer hold 8 events each; then A's other
// webhook and tenant B's webhook get 10 events each, all within 15 s.
TEST_F(WebhookDelivery, NoNumberOfHungReceiversHoldsAnotherWebhook) {
  WebhookReceiver beside, other_tenant;
  ASSERT_EQ(beside.error() + other_tenant.error(), "");
  auto a = admin();
  auto b = admin();
  sign_in(b);
  create_hook("Other tenant", other_tenant.url(), "b-secret");
  sign_in(a);
  constexpr int kEach = 10;
  const auto kept = create_searches(kEach, "Kept");  // no webhook yet: no event
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kEach));
  create_hook("Beside", beside.url(), "a-secret", {"saved_search_deleted"});
  auto hung = hang_webhooks(10, 8);

  const auto started = Clock::now();
  std::vector<std::string> deletions;
  for (const auto& id : kept) deletions.push_back(codec::dump(Json{{"searchId", id}}));
  ASSERT_NO_FATAL_FAILURE(call_all_true("delete_saved_search", deletions));
  sign_in(b);
  ASSERT_EQ(create_searches(kEach, "Other").size(), static_cast<std::size_t>(kEach));
  const auto deadline = started + 15s;
  EXPECT_TRUE(poll_until(deadline, [&] { return beside.count() >= kEach && other_tenant.count() >= kEach; }))
      << "after 15 s: " << beside.count() << " of " << kEach << " at A's other webhook, " << other_tenant.count()
      << " of " << kEach << " at B's webhook";
  EXPECT_EQ(search_ids(beside), std::multiset<std::string>(kept.begin(), kept.end()));
}

// Behind the same backlog, test deliveries answer their own outcome within seconds.
TEST_F(WebhookDelivery, ATestDeliveryAnswersItsOwnOutcomeBehindHungReceivers) {
  WebhookReceiver fine, broken(WebhookReceiver::Mode::Error);
  ASSERT_EQ(fine.error() + broken.error(), "");
  auto m = admin();
  sign_in(m);
  auto hung = hang_webhooks(10, 8);

  // A delivery that waited behind a hung one would take its 10 s timeout at least.
  ASSERT_NO_FATAL_FAILURE(expect_test_answers(
      {{&fine, "true"}, {&broken, R"("HTTP 500 Internal Server Error: receiver broke")"}, {&fine, "true"}}, 9s));
  EXPECT_EQ(fine.count(), 2u);
  EXPECT_EQ(broken.count(), 1u);
}

// An export of 6,000 claimed leads to two subscribed webhooks on an idle application: its
// envelope, over 5 MB, reaches both receivers whole, and both webhooks read "success".
class LargeEventDelivery : public export_fixture::ExportTest {};

TEST_F(LargeEventDelivery, AnEventOfAnySizeIsDelivered) {
  static std::atomic<std::int64_t> next_base{7'000'000};
  const std::int64_t base = next_base.fetch_add(10'000);
  constexpr std::int64_t kLeads = 6000;
  catalogue_exec(fmt::format(
      "INSERT INTO persons (id, given_name, surname, is_organization, phone, email, street, city, state, zip) "
      "SELECT g * 2, 'Jane', 'Roe-' || g, false, '555-0101', 'jane' || g || '@example.test', g || ' Long Avenue', "
      "'Erie', 'PA', '16501' FROM generate_series({0} + 1, {0} + {1}) g;"
      "INSERT INTO leads (id, docket_number, case_caption, county, court_office, docket_sheet_url, defendant_id, "
      "phase1_status) SELECT g, 'CP-EX-' || g, 'Commonwealth v. Roe ' || repeat('and others ', 30), 'Erie', "
      "'Municipal Court', 'https://dockets.example.test/sheet?docket=CP-EX-' || g || '&pad=' || repeat('p', 300), "
      "g * 2, 'complete' FROM generate_series({0} + 1, {0} + {1}) g;",
      base, kLeads));
  auto m = add_member();
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, enriched, validated) "
       "SELECT gen_random_uuid()::text, $1, $2, g, 'CP-EX-' || g, $3, false, false "
       "FROM generate_series($4::bigint, $5::bigint) g",
       db::pg::Params().add(m.tenant_id).add(m.user_id).add(core::now_rfc3339()).add(base + 1).add(base + kLeads));
  const auto ids = value("SELECT json_agg(id)::text FROM claimed_leads WHERE tenant_id = $1", db::pg::Params().add(m.tenant_id));
  WebhookReceiver first, second;
  ASSERT_EQ(first.error() + second.error(), "");
  const std::string hooks[] = {add_webhook(m, first.url(), R"(["lead_exported"])", "first-secret"),
                               add_webhook(m, second.url(), R"(["lead_exported"])")};
  sign_in(m);

  testing::internal::CaptureStderr();
  auto result = ok("export_claimed_leads_csv",
                   codec::dump(args({{"claimedLeadIds", Json::parse(ids)}, {"filePath", granted("large.csv").string()}})));
  EXPECT_EQ(result["count"], kLeads);
  const bool arrived = first.wait_for(1, 60s) && second.wait_for(1, 60s);
  for (const auto& hook : hooks) poll_until(Clock::now() + 30s, [&] { return status_of(hook) != "none"; });
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived) << first.count() << " and " << second.count() << " deliveries\n" << log.substr(0, 4000);

  const std::string body = first.requests().front().body;
  ASSERT_GT(body.size(), 5'000'000u) << "the envelope is smaller than the case needs";
  EXPECT_EQ(second.requests().front().body, body);
  EXPECT_EQ(first.requests().front().header("X-Webhook-Signature").value_or("none"), hmac_signature("first-secret", body));
  auto envelope = Json::parse(body);
  EXPECT_EQ(envelope["event"], "lead_exported");
  EXPECT_EQ(envelope["data"]["count"], kLeads);
  std::set<std::int64_t> leads;
  for (const auto& lead : envelope["data"]["leads"]) leads.insert(lead["id"].get<std::int64_t>());
  EXPECT_EQ(leads.size(), static_cast<std::size_t>(kLeads));
  EXPECT_EQ(*leads.begin(), base + 1);
  EXPECT_EQ(*leads.rbegin(), base + kLeads);
  for (const auto& hook : hooks) {
    poll_until(Clock::now() + 30s, [&] { return status_of(hook) == "success"; });
    EXPECT_EQ(status_of(hook), "success");
  }
  EXPECT_EQ(first.count() + second.count(), 2u);
}

}  // namespace
