// The events of the pipeline commands at real loopback receivers: one delivery per enabled,
// subscribed webhook of the tenant with the same bytes for all, and receivers that fail or
// hang never change the command's answer.
#include <gtest/gtest.h>

#include <set>

#include "../../webhooks/fixture.h"
#include "claimed_fixture.h"
#include "core/time.h"
#include "core/uuid.h"
#include "support/webhook_receiver.h"

namespace {

using namespace claimed_fixture;
using codec::Json;
using test_support::WebhookReceiver;
using namespace std::chrono_literals;

// Runs claim and saved-search commands for a signed-in member, then looks at what reached local
// HTTP receivers and at the status kept for each webhook. add_webhook writes the subscriptions
// straight into the table, so it has to be called before the command they should hear. Counts are
// read as soon as a command returns, which relies on its deliveries being finished by then. Each
// test starts its own receivers, so their counts begin at zero.
std::string add_webhook(const Member& m, const std::string& url, std::string events, std::optional<std::string> secret,
                        bool enabled = true) {
  std::string id = core::random_uuid();
  // $8 is bound once and used twice, so created_at and updated_at hold the same instant. events is
  // a JSON array kept as text, and a webhook with a nullopt secret gets deliveries without a
  // signature.
  exec("INSERT INTO webhooks (id, tenant_id, name, url, secret, enabled, events, created_at, updated_at) "
       "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)",
       db::pg::Params().add(id).add(m.tenant_id).add("hook " + id.substr(0, 8)).add(url).add(secret).add(enabled)
           .add(events).add(core::now_rfc3339()));
  return id;
}

// COALESCE turns a webhook with no recorded status into 'none', which keeps it apart from
// "success" and "failed".
std::string status_of(const std::string& webhook_id) {
  return value("SELECT COALESCE(last_status, 'none') FROM webhooks WHERE id = $1", db::pg::Params().add(webhook_id));
}

class PipelineWebhooksTest : public CommandsTest {};

// Two of the five receivers should hear the claim. The others stand for a disabled webhook, one
// subscribed to a different event and one of another tenant.
TEST_F(PipelineWebhooksTest, ClaimSendsOneSignedDeliveryPerSubscribedWebhook) {
  add_catalogue_leads({{714001, "WH-A"}, {714002, "WH-B"}});
  WebhookReceiver signed_hook, plain_hook(WebhookReceiver::Mode::NoContent), disabled, elsewhere, foreign;
  // Joins the start-up errors, so the comparison holds only if none of the five receivers reported
  // one.
  ASSERT_EQ(signed_hook.error() + plain_hook.error() + disabled.error() + elsewhere.error() + foreign.error(), "");
  auto t = add_member();
  auto other = add_member();
  auto signed_id = add_webhook(t, signed_hook.url(), R"(["lead_claimed","lead_exported"])", "s3cret");
  add_webhook(t, plain_hook.url(), R"(["lead_claimed"])", std::nullopt);
  add_webhook(t, disabled.url(), R"(["lead_claimed"])", std::nullopt, false);
  add_webhook(t, elsewhere.url(), R"(["saved_search_created"])", std::nullopt);
  add_webhook(other, foreign.url(), R"(["lead_claimed"])", std::nullopt);
  sign_in(t);
  // Claims 714002 first so that it is already held when the main claim runs. This sends a delivery
  // of its own, hence the later counts are compared with before and not with zero.
  ASSERT_EQ(ok("claim_leads", R"({"leadIds":[714002]})").size(), 1u);
  ASSERT_TRUE(signed_hook.wait_for(1, 5s));
  auto before = signed_hook.count();

  // A (new), B (held), a missing id, and A again.
  auto answer = ok("claim_leads", R"({"leadIds":[714001,714002,714999,714001]})");
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(signed_hook.count(), before + 1);
  ASSERT_EQ(plain_hook.count(), before + 1);
  auto got = signed_hook.requests().back();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, plain_hook.requests().back().body);
  // The signature covers the exact bytes sent, so it is computed from got.body and not from JSON
  // that was parsed and written again.
  EXPECT_EQ(got.header("X-Webhook-Signature"), webhook_fixture::hmac_sha256("s3cret", got.body));
  EXPECT_EQ(plain_hook.requests().back().header("X-Webhook-Signature"), std::nullopt);

  auto body = Json::parse(got.body);
  auto dockets = body["data"]["docket_numbers"];
  // Four ids were requested but two dockets are named: the new lead and the held one, once each,
  // and nothing for the missing id. In contrast, lead_ids repeats the request unchanged, and count
  // gives just the one claim created. The set leaves the order of the dockets open.
  ASSERT_EQ(dockets.size(), 2u);
  EXPECT_EQ((std::set<std::string>{dockets[0], dockets[1]}), (std::set<std::string>{"WH-A", "WH-B"}));
  Json expected = Json::object();
  expected["event"] = "lead_claimed";
  // Copied from the received body, since the test can't know the time of sending. The text
  // comparison below then pins the rest of the body byte for byte.
  expected["timestamp"] = body["timestamp"];
  expected["tenant_id"] = t.tenant_id;
  expected["data"] = Json::object();
  expected["data"]["lead_ids"] = {714001, 714002, 714999, 714001};
  expected["data"]["docket_numbers"] = dockets;
  expected["data"]["count"] = 1;
  expected["data"]["user_id"] = t.user_id;
  EXPECT_EQ(got.body, codec::dump(expected));
  EXPECT_TRUE(body["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(status_of(signed_id), "success");

  // Nothing created: nobody is called.
  EXPECT_EQ(ok("claim_leads", R"({"leadIds":[714001]})"), Json::array());
  EXPECT_EQ(signed_hook.count(), before + 1);
  EXPECT_EQ(disabled.count() + elsewhere.count() + foreign.count(), 0u);
}

// Four webhooks listen for the claim, and just the last one tried works. Each failure is recorded
// on its own webhook and delivery moves on to the next, so the claim is kept and the healthy
// receiver still gets its event.
TEST_F(PipelineWebhooksTest, FailingOrHangingReceiversNeverFailTheCommand) {
  add_catalogue_leads({{715001, "HANG-1"}});
  WebhookReceiver broken(WebhookReceiver::Mode::Error), hanging(WebhookReceiver::Mode::Hang), after;
  auto t = add_member();
  // Newest first: the hanging one is tried first, then the broken one, then the healthy one.
  auto after_id = add_webhook(t, after.url(), R"(["lead_claimed","saved_search_created","saved_search_deleted"])",
                              std::nullopt);
  auto broken_id = add_webhook(t, broken.url(), R"(["lead_claimed","saved_search_created"])", std::nullopt);
  auto down_id = add_webhook(t, "http://127.0.0.1:1/nothing-listens", R"(["lead_claimed"])", std::nullopt);
  // Must be added last: being the newest makes it the first one tried, so the healthy receiver is
  // reached only after the long wait.
  auto hanging_id = add_webhook(t, hanging.url(), R"(["lead_claimed"])", std::nullopt);
  sign_in(t);

  auto started = std::chrono::steady_clock::now();
  auto answer = ok("claim_leads", R"({"leadIds":[715001]})");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["docket_number"], "HANG-1");
  EXPECT_GE(took, 9s);   // the hanging receiver is given the client's full time-out
  EXPECT_LT(took, 30s);
  EXPECT_EQ(after.count(), 1u);
  EXPECT_EQ(status_of(hanging_id), "failed");
  EXPECT_EQ(status_of(down_id), "failed");
  EXPECT_EQ(status_of(broken_id), "failed");
  EXPECT_EQ(status_of(after_id), "success");
  EXPECT_EQ(value("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1", db::pg::Params().add(t.tenant_id)), "1");

  // The hanging webhook is not subscribed to this event, so there is no second long wait. The
  // broken one is, and its count of 2 means one attempt per event: a failure brings neither a
  // retry nor an end to later deliveries.
  auto saved = ok("create_saved_search", R"({"name":"Still saved","filters":{}})");
  EXPECT_EQ(saved["name"], "Still saved");
  EXPECT_EQ(broken.count(), 2u);
}

TEST_F(PipelineWebhooksTest, SavedSearchCreationAndDeletionAreAnnounced) {
  WebhookReceiver hook;
  auto t = add_member();
  add_webhook(t, hook.url(), R"(["saved_search_created","saved_search_deleted"])", std::nullopt);
  sign_in(t);
  auto first = ok("create_saved_search", R"({"name":"Twice","filters":{}})");
  auto second = ok("create_saved_search", R"({"name":"Twice","filters":{}})");
  // Equal names make two separate searches, so the id is what tells their events apart.
  ASSERT_NE(first["id"], second["id"]);
  ASSERT_EQ(hook.count(), 2u);
  auto created = Json::parse(hook.requests()[0].body);
  EXPECT_EQ(created["event"], "saved_search_created");
  EXPECT_EQ(codec::dump(created["data"]),
            codec::dump(Json{{"search_id", first["id"]}, {"name", "Twice"}, {"user_id", t.user_id}}));

  auto id = first["id"].get<std::string>();
  EXPECT_EQ(ok("delete_saved_search", R"({"searchId":")" + id + R"("})"), true);
  ASSERT_EQ(hook.count(), 3u);
  auto deleted = Json::parse(hook.requests()[2].body);
  EXPECT_EQ(deleted["event"], "saved_search_deleted");
  EXPECT_EQ(deleted["tenant_id"], t.tenant_id);
  // The event carries the name as well, although the command was given just the id.
  EXPECT_EQ(codec::dump(deleted["data"]), codec::dump(Json{{"search_id", id}, {"name", "Twice"}, {"user_id", t.user_id}}));
  // Deleting again, or deleting an id that never existed, answers false and sends nothing, as the
  // unchanged count of 3 confirms.
  EXPECT_EQ(ok("delete_saved_search", R"({"searchId":")" + id + R"("})"), false);
  EXPECT_EQ(ok("delete_saved_search", R"({"searchId":"never-was"})"), false);
  EXPECT_EQ(hook.count(), 3u);
}

}  // namespace
