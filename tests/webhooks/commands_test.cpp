// The five webhook commands through the dispatcher, on real rows and a real receiver:
// bodies, stored forms, secrets, the administrator rule and tenant isolation.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "codec/json.h"
#include "commands/webhooks.h"
#include "fixture.h"
#include "shell/dispatcher.h"
#include "support/webhook_receiver.h"

namespace {

using codec::Json;
using test_support::WebhookReceiver;
using namespace webhook_fixture;

// Each test sends a command by name as JSON text and reads JSON text back, so argument decoding,
// the answer and the effect on the table are checked in one pass. SetUp builds the shared state,
// registers the commands and signs in an administrator; calls run as whoever signed in last, so a
// test changes identity by signing in again. Answers come through ok() and refused(), while
// stored_secret() and rows_of() read the table directly, past the commands. A refusal's body is a
// JSON string, so expected texts are dumped to JSON, quotes included, before being compared whole.
std::string rejection(std::string_view text) { return codec::dump(Json(std::string(text))); }

class WebhookCommandsTest : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    // The key has to be in place before a test creates a webhook with a secret, because the secret
    // is stored encrypted.
    install_master_key();
    auto state = std::make_shared<AppState>();
    state->app_db = users_fixture::shared_db().app;
    state->keystore = fresh_keystore();
    state->webhook_client = std::make_shared<webhooks::WebhookDispatcher>();
    app.manage(state);
    commands::register_webhook_commands(d);
    admin = add_member("admin");
    sign_in(admin.subject);
  }
  // The session and the master key live outside the fixture object, so they are cleared here or
  // the next test would inherit them.
  void TearDown() override {
    sign_out();
    crypto::reset_master_key_for_tests();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a refusal it
  // returns a null Json, so the refusal text is not parsed as an answer.
  Json ok(std::string_view name, const Json& args) {
    auto r = d.call(name, codec::dump(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.body;
    return r.ok ? Json::parse(r.body) : Json();
  }
  // The body comes back still encoded as JSON: compare it with rejection() for the whole text, or
  // parse it first to check a prefix.
  std::string refused(std::string_view name, const Json& args) {
    auto r = d.call(name, codec::dump(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.body;
    return r.body;
  }
  // The secret has three states: a text, null, or a discarded Json, which leaves the key out of
  // the request altogether.
  Json create(const std::string& name, const std::string& url, Json secret, Json events = {"lead_claimed"}) {
    Json request = {{"name", name}, {"url", url}, {"events", events}};
    if (!secret.is_discarded()) request["secret"] = secret;
    return ok("create_webhook", {{"request", request}});
  }
  // Gives the column as stored, where get_webhooks would answer it decrypted; nullopt stands for
  // SQL NULL.
  std::optional<std::string> stored_secret(const std::string& id) {
    auto rows = users_fixture::exec("SELECT secret FROM webhooks WHERE id = $1", db::pg::Params().add(id));
    return rows.opt_text(0, 0).value();
  }
  std::int64_t rows_of(const std::string& tenant) {
    return std::stoll(users_fixture::value("SELECT count(*) FROM webhooks WHERE tenant_id = $1",
                                           db::pg::Params().add(tenant)));
  }

  // Must stay declared before the dispatcher, which is constructed from it and has to be destroyed
  // first.
  shell::App app{4};
  shell::Dispatcher d{app};
  Member admin;
};

TEST_F(WebhookCommandsTest, CreateAnswersTheRecordAndStoresTheSecretEncrypted) {
  auto w = create("CRM", "https://crm.example.test/hook", "s3cret", {"lead_claimed", "Custom"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : w.items()) keys.push_back(k);
  // Compares an ordered list, so a field added, dropped or moved in the answer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "url", "secret", "enabled", "events", "created_at",
                                            "updated_at", "last_triggered_at", "last_status"}));
  EXPECT_EQ(w["secret"], "s3cret");
  EXPECT_EQ(w["enabled"], true);
  EXPECT_EQ(w["events"], (Json{"lead_claimed", "Custom"}));
  EXPECT_EQ(w["created_at"], w["updated_at"]);
  EXPECT_TRUE(w["last_triggered_at"].is_null() && w["last_status"].is_null());
  const std::string id = w["id"];
  EXPECT_EQ(id.size(), 36u);

  auto stored = stored_secret(id);
  // Asserted, not expected, since the next lines dereference the optional.
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("enc2:"));
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  EXPECT_EQ(users_fixture::value("SELECT events FROM webhooks WHERE id = $1", db::pg::Params().add(id)),
            R"(["lead_claimed","Custom"])");

  // Empty, null and missing secrets store NULL; the empty one is answered as given.
  struct {
    Json secret;
    Json answered;
  } none[] = {{"", ""}, {nullptr, nullptr}, {Json(Json::value_t::discarded), nullptr}};
  for (const auto& c : none) {
    auto n = create("None", "http://127.0.0.1:9/h", c.secret, Json::array());
    EXPECT_EQ(n["secret"], c.answered);
    EXPECT_EQ(stored_secret(n["id"]), std::nullopt);
  }

  auto list = ok("get_webhooks", Json::object());
  // Four rows: the CRM webhook and the three made without a usable secret.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back()["id"], id);  // oldest last
  EXPECT_EQ(list.back()["secret"], "s3cret");
  EXPECT_TRUE(list.front()["secret"].is_null());
}

TEST_F(WebhookCommandsTest, RequestsThatAreRefusedStoreNothing) {
  struct {
    Json args;
    std::string text;
  } cases[] = {
      {{{"request", {{"name", "a"}, {"url", "https://x.test"}}}},
       "invalid args `request` for command `create_webhook`: missing field `events`"},
      {Json::object(), "invalid args `request` for command `create_webhook`: command create_webhook missing required key request"},
      {{{"request", {{"name", "a"}, {"url", "ftp://x.test/h"}, {"events", Json::array()}}}},
       "Invalid URL format. Must start with http:// or https://"},
      {{{"request", {{"name", "a"}, {"url", "HTTPS://x.test/h"}, {"events", Json::array()}}}},
       "Invalid URL format. Must start with http:// or https://"},
      {{{"request", {{"name", "a"}, {"url", "http://"}, {"events", Json::array()}}}}, "Invalid URL: "},
  };
  for (const auto& c : cases) {
    auto body = refused("create_webhook", c.args);
    EXPECT_EQ(codec::parse(body)->as_string().rfind(c.text, 0), 0u) << body;
  }
  EXPECT_EQ(rows_of(admin.tenant_id), 0);
}

TEST_F(WebhookCommandsTest, UpdateAndDeleteStayInsideTheTenant) {
  const std::string id = create("CRM", "https://crm.example.test/hook", "first")["id"];
  // Added without a tenant argument, so this administrator belongs to a tenant of their own, as
  // the list of one webhook below confirms.
  auto outsider = add_member("admin");
  sign_in(outsider.subject);
  const std::string theirs = create("Theirs", "https://theirs.example.test/hook", "their-secret")["id"];
  EXPECT_EQ(ok("get_webhooks", Json::object()).size(), 1u);
  sign_in(admin.subject);

  // Sends every field each time, so a refused target would show as a changed row. The answer is a
  // plain false, not an error, both for another tenant's id and for an unknown one, so the two
  // cannot be told apart.
  auto update = [&](const std::string& target, Json secret) {
    Json request = {{"id", target}, {"name", "Renamed"}, {"url", "http://127.0.0.1:9/new"}, {"enabled", false},
                    {"events", {"lead_exported"}}, {"secret", secret}};
    return ok("update_webhook", {{"request", request}});
  };
  EXPECT_EQ(update(theirs, "taken"), false);
  EXPECT_EQ(update("no-such-id", "x"), false);
  EXPECT_EQ(refused("update_webhook", {{"request", {{"id", id}, {"name", "n"}, {"url", "http://x.test"}, {"events", Json::array()}}}}),
            rejection("invalid args `request` for command `update_webhook`: missing field `enabled`"));

  // The stored value given back is kept; another webhook's ciphertext is only a plain secret
  // here (encrypted again, read back as the text sent), as is an "enc:" text not stored here.
  const auto first = stored_secret(id).value();
  EXPECT_EQ(update(id, first), true);
  EXPECT_EQ(stored_secret(id), first);
  const auto foreign = stored_secret(theirs).value();
  EXPECT_EQ(update(id, foreign), true);
  EXPECT_NE(stored_secret(id), foreign);
  EXPECT_EQ(ok("get_webhooks", Json::object())[0]["secret"], foreign);
  EXPECT_EQ(update(id, "enc:looks-encrypted"), true);
  EXPECT_NE(stored_secret(id), "enc:looks-encrypted");
  EXPECT_EQ(ok("get_webhooks", Json::object())[0]["secret"], "enc:looks-encrypted");

  EXPECT_EQ(update(id, nullptr), true);
  EXPECT_EQ(stored_secret(id), std::nullopt);
  auto w = ok("get_webhooks", Json::object())[0];
  EXPECT_EQ(w["name"], "Renamed");
  EXPECT_EQ(w["enabled"], false);
  EXPECT_EQ(w["events"], (Json{"lead_exported"}));
  // Compares the timestamps as text, and allows equality because the update may fall in the same
  // instant as the creation.
  EXPECT_GE(w["updated_at"].get<std::string>(), w["created_at"].get<std::string>());

  EXPECT_EQ(ok("delete_webhook", {{"webhookId", theirs}}), false);
  EXPECT_EQ(rows_of(outsider.tenant_id), 1);
  // The row count alone would miss an overwritten secret, so the other tenant's ciphertext is
  // compared too.
  EXPECT_EQ(stored_secret(theirs), foreign);
  EXPECT_EQ(ok("delete_webhook", {{"webhookId", id}}), true);
  EXPECT_EQ(ok("delete_webhook", {{"webhookId", id}}), false);
}

TEST_F(WebhookCommandsTest, OnlySignedInAdministratorsGetIn) {
  create("Kept", "https://kept.example.test/h", "s");
  // Wrong types for the keys of all five commands. Getting the role's refusal instead of an
  // "invalid args" text proves that the caller is checked before the arguments are decoded.
  const Json bad_args = {{"request", 5}, {"webhookId", 7}, {"url", false}};
  const char* commands[] = {"create_webhook", "get_webhooks", "update_webhook", "delete_webhook", "test_webhook"};
  struct {
    std::string role;
    std::string text;
  } cases[] = {{"member", "Only administrators can manage webhooks"},
               {"viewer", "Only administrators can manage webhooks"},
               {"", "Not authenticated"}};
  for (const auto& c : cases) {
    if (c.role.empty())
      sign_out();
    else
      sign_in(add_member(c.role, admin.tenant_id).subject);
    for (const char* name : commands) {
      EXPECT_EQ(refused(name, bad_args), rejection(c.text)) << name << " as " << c.role;
      EXPECT_EQ(refused(name, Json::object()), rejection(c.text)) << name << " as " << c.role;
    }
  }
  EXPECT_EQ(rows_of(admin.tenant_id), 1);
}

TEST_F(WebhookCommandsTest, UnreadableSecretIsListedAsNull) {
  std::array<std::uint8_t, 32> foreign{};
  foreign.fill(0x17);
  auto other = crypto::encrypt_field("elsewhere", foreign).value();
  // Encrypted under a key other than the installed one. The first five characters, the length of
  // "enc2:", are replaced by "enc:", so the value still looks encrypted but cannot be decrypted.
  auto broken = insert_webhook(admin.tenant_id, "Moved", "https://x.test/h", "enc:" + other.substr(5), true,
                               R"(["lead_claimed"])", "2025-01-02T00:00:00+00:00");
  // A value without a prefix is listed as it stands. Its earlier creation time puts it second in
  // the list, which the indexes below rely on.
  insert_webhook(admin.tenant_id, "Legacy", "https://x.test/h", "plain-old", true, "[]", "2025-01-01T00:00:00+00:00");
  testing::internal::CaptureStderr();
  auto list = ok("get_webhooks", Json::object());
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0]["secret"].is_null());
  EXPECT_EQ(list[1]["secret"], "plain-old");
  EXPECT_EQ(err.rfind("[webhook] Could not decrypt secret for webhook " + broken + " (Moved): Decryption failed", 0), 0u)
      << err;
  // The log names the webhook but must not leak the secret's plain text.
  EXPECT_EQ(err.find("elsewhere"), std::string::npos);
}

TEST_F(WebhookCommandsTest, TestDeliveryIsSignedAndRecordsNothing) {
  WebhookReceiver receiver(WebhookReceiver::Mode::NoContent);
  ASSERT_EQ(receiver.error(), "");
  auto saved = create("Saved", receiver.url("/saved"), "x");
  // Snapshot compared at the end: a test delivery, successful or not, must leave fields such as
  // last_triggered_at and last_status alone.
  const auto before = ok("get_webhooks", Json::object());

  EXPECT_EQ(ok("test_webhook", {{"webhookId", ""}, {"url", receiver.url("/t")}, {"secret", "t-secret"}}), true);
  // The id matches no webhook and the call still succeeds, because the URL comes from the
  // arguments. An empty secret means no signature.
  EXPECT_EQ(ok("test_webhook", {{"webhookId", "anything"}, {"url", receiver.url("/u")}, {"secret", ""}}), true);
  // This webhook has a stored secret, yet the request goes out unsigned: only a secret passed in
  // the arguments signs a test.
  EXPECT_EQ(ok("test_webhook", {{"webhookId", saved["id"]}, {"url", receiver.url("/v")}}), true);
  ASSERT_EQ(receiver.count(), 3u);
  auto signed_one = receiver.requests()[0];
  EXPECT_EQ(signed_one.method, "POST");
  EXPECT_EQ(signed_one.path, "/t");
  EXPECT_EQ(signed_one.header("Content-Type"), "application/json");
  EXPECT_EQ(signed_one.header("User-Agent"), "Kestrelvane-Webhook/1.0");
  // Computed over the exact bytes received, so any re-serialising of the body after signing would
  // fail here.
  EXPECT_EQ(signed_one.header("X-Webhook-Signature"), hmac_sha256("t-secret", signed_one.body));
  auto body = codec::parse(signed_one.body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& m : body->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "timestamp", "message"}));
  // The timestamp cannot be predicted, so it is taken from the body itself and everything around
  // it is compared byte for byte.
  EXPECT_EQ(signed_one.body, R"({"event":"test","timestamp":")" + body->find("timestamp")->as_string() +
                                 R"(","message":"This is a test webhook from Kestrelvane"})");
  for (int i : {1, 2}) EXPECT_EQ(receiver.requests()[i].header("X-Webhook-Signature"), std::nullopt);

  receiver.set_answer(401, "nope");
  struct {
    std::string url;
    std::string text;  // prefix of the refusal
  } refusals[] = {
      {receiver.url("/w"), "HTTP 401 Unauthorized: nope"},
      {"HTTPS://127.0.0.1/", "Invalid URL format. Must start with http:// or https://"},
      {" https://127.0.0.1/", "Invalid URL format. Must start with http:// or https://"},
      {"http://", "Request failed: "},
  };
  for (const auto& r : refusals) {
    auto text = refused("test_webhook", {{"webhookId", ""}, {"url", r.url}});
    EXPECT_EQ(codec::parse(text)->as_string().rfind(r.text, 0), 0u) << r.url << ": " << text;
  }
  // A 299 still counts as delivered, so success is not limited to 200 or 204.
  receiver.set_answer(299, "");
  EXPECT_EQ(ok("test_webhook", {{"webhookId", ""}, {"url", receiver.url("/x")}}), true);
  // A status without a known reason phrase still gives a complete message, with a placeholder in
  // the phrase's position.
  receiver.set_answer(599, "odd");
  EXPECT_EQ(refused("test_webhook", {{"webhookId", ""}, {"url", receiver.url("/y")}}),
            rejection("HTTP 599 <unknown status code>: odd"));

  EXPECT_EQ(ok("get_webhooks", Json::object()), before);
  // Three deliveries at first, then the answers 401, 299 and 599 make six; the three malformed
  // URLs never reached the receiver.
  EXPECT_EQ(receiver.count(), 6u);
}

}  // namespace
