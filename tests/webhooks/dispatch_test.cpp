// One event through the delivery home against real PostgreSQL rows and real receivers on
// loopback: who receives, the exact bytes and headers, the recorded outcome and the log lines;
// and the rows' reads and outcome writes.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "codec/json.h"
#include "core/time.h"
#include "db/app_db/webhooks.h"
#include "fixture.h"
#include "records/webhooks.h"
#include "support/webhook_receiver.h"
#include "webhooks/deliveries.h"

namespace {

using test_support::WebhookReceiver;
using namespace webhook_fixture;
using namespace std::chrono_literals;

// Both fields stay empty while the row's columns are NULL, which is how the tests tell a webhook
// that was never tried from one with a recorded outcome.
struct Status {
  std::optional<std::string> last_triggered_at, last_status;
};

Status status_of(const std::string& id) {
  auto rows = users_fixture::exec("SELECT last_triggered_at, last_status FROM webhooks WHERE id = $1",
                                  db::pg::Params().add(id));
  // The outer value() unwraps the column read itself; the optional left inside is empty for a NULL
  // column.
  return {rows.opt_text(0, 0).value(), rows.opt_text(0, 1).value()};
}

// Needs the master key installed, so call it only after SetUp. The first value() unwraps the
// result of the encryption, the second the optional text inside it.
std::string encrypted(const std::string& plain) {
  return crypto::encrypt_stored_value(plain, std::span<const std::uint8_t>{}).value().value();
}

// Gives each test a fresh tenant, key store and master key. A test inserts its rows first, then
// calls trigger once, and afterwards reads the receivers, the rows and the returned log text.
class DispatchTest : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    install_master_key();
    keys = fresh_keystore();
    tenant = users_fixture::add_tenant();
  }
  // The master key belongs to the whole process, so it is dropped here to keep it from reaching
  // the next test.
  void TearDown() override { crypto::reset_master_key_for_tests(); }

  // Announces one event to a home with one slot (the subscribers' deliveries one after another
  // in the order queued), waits until it is idle and returns what it wrote to {stdout, stderr}.
  std::pair<std::string, std::string> trigger(webhooks::WebhookEvent event, const codec::Json& data,
                                              webhooks::WebhookDispatcher client = {}) {
    // Capture starts before the home exists and is read only after the inner block has destroyed
    // it, so the lines written while it delivers are all in the returned text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      webhooks::Deliveries home(users_fixture::shared_db().app, keys, client, {.connections = 1, .db_threads = 1});
      home.announce(tenant, event, data, core::now_rfc3339());
      // The 60 s allowance must stay well above the ten-second request limit, or the
      // hanging-receiver test would give up before its outcome is recorded.
      EXPECT_TRUE(home.idle_by(std::chrono::steady_clock::now() + 60s));
    }
    auto err = testing::internal::GetCapturedStderr();
    return {testing::internal::GetCapturedStdout(), err};
  }

  std::shared_ptr<keystore::Keystore> keys;
  std::string tenant;
  // Shared event data; the signed-bytes test spells out its encoded form in full, so changing a
  // value here means changing that expected body too.
  const codec::Json claimed = records::encode(records::LeadClaimedData{{5, 6}, {"D-5"}, 1, "u-1"});
};

// Three subscribers differ in age, secret form and receiver answer, while a group of non-matching
// rows shares one receiver that must stay untouched.
TEST_F(DispatchTest, OnlyEnabledExactSubscribersReceiveTheSameSignedBytesNewestFirst) {
  // The modes pick the answers: a reply without content must still count as success, and the Error
  // receiver's HTTP 500 must be recorded as failed.
  WebhookReceiver newest(WebhookReceiver::Mode::NoContent), middle, oldest(WebhookReceiver::Mode::Error),
      others;
  for (auto* r : {&newest, &middle, &oldest, &others}) ASSERT_EQ(r->error(), "");
  // The surrounding spaces and the second position of lead_claimed show that the column is read as
  // a JSON list, not compared as text.
  const std::string events = R"( ["lead_exported","lead_claimed"] )";
  auto a = insert_webhook(tenant, "Newest", newest.url("/a"), encrypted("s-one"), true, events, "2025-03-03T00:00:00+00:00");
  // Both the secret and the enabled column are NULL here: the webhook must still receive, so NULL
  // counts as enabled, and its request carries no signature.
  auto b = insert_webhook(tenant, "Middle", middle.url("/b"), std::nullopt, std::nullopt, R"(["lead_claimed"])",
                          "2025-03-02T00:00:00+00:00");
  // This secret is stored without encryption, and the signature check below expects it to be used
  // as the key just as it stands.
  auto c = insert_webhook(tenant, "Oldest", oldest.url("/c"), "legacy-plain", true, R"(["lead_claimed"])",
                          "2025-03-01T00:00:00+00:00");
  // Each row fails for one reason: switched off, another event, names differing only in case or
  // spaces, a list missing its closing bracket, or a list holding a number. Even a list that does
  // contain lead_claimed is refused when another element is not text.
  struct {
    const char* name;
    bool enabled;
    const char* events;
  } silent[] = {
      {"Disabled", false, R"(["lead_claimed"])"},
      {"OtherEvent", true, R"(["lead_exported"])"},
      {"Case", true, R"(["Lead_Claimed","lead_claimed "," lead_claimed"])"},
      {"Unreadable", true, R"(["lead_claimed")"},
      {"NotTexts", true, R"(["lead_claimed",1])"},
  };
  std::vector<std::string> silent_ids;
  // These rows are newer than the three real subscribers, so they also show that an unreadable
  // list does not keep the older webhooks from being served.
  for (const auto& s : silent)
    silent_ids.push_back(insert_webhook(tenant, s.name, others.url(), std::nullopt, s.enabled, s.events,
                                        "2025-03-04T00:00:00+00:00"));
  // Another tenant's subscriber never hears of this tenant's events.
  insert_webhook(users_fixture::add_tenant(), "Foreign", others.url(), std::nullopt, true, R"(["lead_claimed"])",
                 "2025-03-05T00:00:00+00:00");

  // Taken before the event so that the recorded trigger times can be compared with it as text.
  const std::string before = core::now_rfc3339();
  auto [out, err] = trigger(webhooks::WebhookEvent::LeadClaimed, claimed);

  EXPECT_EQ(others.count(), 0u);
  ASSERT_EQ(newest.count(), 1u);
  ASSERT_EQ(middle.count(), 1u);
  ASSERT_EQ(oldest.count(), 1u);
  auto ra = newest.requests()[0], rb = middle.requests()[0], rc = oldest.requests()[0];
  // Strict arrival order can be expected only because trigger gives the home a single connection;
  // with more, deliveries could overlap.
  EXPECT_LT(ra.at, rb.at);
  EXPECT_LT(rb.at, rc.at);

  // One body, byte-identical for everyone, with one timestamp in the RFC 3339 "+00:00" form.
  EXPECT_EQ(ra.body, rb.body);
  EXPECT_EQ(ra.body, rc.body);
  std::smatch m;
  // The raw string needs its own delimiter because the pattern contains a closing parenthesis
  // followed by a quote. Group 1 is the timestamp, which the full-body check below reuses.
  ASSERT_TRUE(std::regex_match(ra.body, m, std::regex(R"re(\{"event":"lead_claimed","timestamp":"([^"]+)",(.*))re")));
  const std::string stamp = m[1];
  // The fraction may be absent or have 3, 6 or 9 digits: "12:00:00.250+00:00" passes, while
  // "12:00:00.25+00:00" and a "Z" ending do not.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamp;
  // Comparing the whole text rather than parsed JSON pins the key order and the lack of spaces,
  // which matter because the signature covers these exact bytes.
  EXPECT_EQ(ra.body, R"({"event":"lead_claimed","timestamp":")" + stamp + R"(","tenant_id":")" + tenant +
                         R"(","data":{"lead_ids":[5,6],"docket_numbers":["D-5"],"count":1,"user_id":"u-1"}})");

  for (const auto* r : {&ra, &rb, &rc}) {
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("User-Agent"), "Kestrelvane-Webhook/1.0");
  }
  EXPECT_EQ(ra.path, "/a");
  // The expected signature is computed over the body as received, with the plain secret, so it
  // proves both the decryption and that the signed bytes are the sent bytes.
  EXPECT_EQ(ra.header("X-Webhook-Signature"), hmac_sha256("s-one", ra.body));
  // Without a secret the header must be missing altogether, not present and empty.
  EXPECT_EQ(rb.header("X-Webhook-Signature"), std::nullopt);
  EXPECT_EQ(rc.header("X-Webhook-Signature"), hmac_sha256("legacy-plain", rc.body));

  EXPECT_EQ(status_of(a).last_status, "success");
  EXPECT_EQ(status_of(b).last_status, "success");
  EXPECT_EQ(status_of(c).last_status, "failed");
  // A failed delivery gets a trigger time as well. A NULL time becomes the empty text, which sorts
  // before any timestamp and so fails the check.
  for (const auto& id : {a, b, c}) EXPECT_GE(status_of(id).last_triggered_at.value_or(""), before);
  for (const auto& id : silent_ids) {
    EXPECT_EQ(status_of(id).last_status, std::nullopt);
    EXPECT_EQ(status_of(id).last_triggered_at, std::nullopt);
  }

  // The count of 3 covers matching webhooks only, and successes go to stdout while the failure
  // goes to stderr.
  EXPECT_EQ(out,
            "Triggering 3 webhook(s) for event: lead_claimed\n"
            "Webhook Newest triggered successfully\n"
            "Webhook Middle triggered successfully\n");
  EXPECT_EQ(err, "Webhook Oldest failed: HTTP 500 Internal Server Error: receiver broke\n");
  // Neither the plain secret nor a signature may show up in either stream.
  for (const auto& log : {out, err}) {
    EXPECT_EQ(log.find("s-one"), std::string::npos);
    EXPECT_EQ(log.find("sha256="), std::string::npos);
  }
}

TEST_F(DispatchTest, UndecryptableSecretIsRecordedAsFailedAndNotSent) {
  WebhookReceiver receiver;
  // "enc:" text written under another device's tenant key.
  std::array<std::uint8_t, 32> foreign{};
  foreign.fill(0x42);
  auto other = crypto::encrypt_field("their-secret", foreign).value();
  // Swaps whatever stands up to the first colon for "enc:", so a text like "p:abc" becomes
  // "enc:abc" while the ciphertext stays that of the foreign key.
  const std::string stored = "enc:" + other.substr(other.find(':') + 1);
  // The broken webhook is the newer one and so comes first in the order, which makes the delivery
  // to "Fine" proof that its failure does not stop the rest.
  auto broken = insert_webhook(tenant, "Broken", receiver.url("/broken"), stored, true, R"(["saved_search_created"])",
                               "2025-03-02T00:00:00+00:00");
  auto fine = insert_webhook(tenant, "Fine", receiver.url("/fine"), std::nullopt, true, R"(["saved_search_created"])",
                             "2025-03-01T00:00:00+00:00");

  auto [out, err] = trigger(webhooks::WebhookEvent::SavedSearchCreated,
                            records::encode(records::SavedSearchData{"s-1", "Erie", "u-1"}));

  ASSERT_EQ(receiver.count(), 1u);
  // Both webhooks point at the same receiver, so the path tells which of them was sent.
  EXPECT_EQ(receiver.requests()[0].path, "/fine");
  EXPECT_EQ(status_of(broken).last_status, "failed");
  // The trigger time is set even though no request went out.
  EXPECT_TRUE(status_of(broken).last_triggered_at);
  EXPECT_EQ(status_of(fine).last_status, "success");
  EXPECT_NE(err.find("[webhook dispatch] Could not decrypt secret for webhook " + broken + " (Broken): Decryption failed"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Webhook Broken failed: "), std::string::npos) << err;
  // The log names the webhook and the reason, but must show neither the plain secret nor its
  // stored text.
  EXPECT_EQ(err.find("their-secret"), std::string::npos);
  EXPECT_EQ(err.find(stored), std::string::npos);
}

TEST_F(DispatchTest, TransportFailuresAreRecordedAndTheRestStillTried) {
  // A receiver is started only to learn a port and is gone at the end of the block, so the "Down"
  // case finds nothing listening there.
  int closed_port = 0;
  {
    WebhookReceiver gone;
    closed_port = gone.port();
  }
  WebhookReceiver alive;
  // Four ways to fail before any HTTP answer: no listener, a scheme other than HTTP, text that is
  // no URL, and TLS spoken to a plain port. Two of them aim at the live receiver, so its request
  // count would reveal a request that got through.
  struct {
    std::string name, url, failure;
  } cases[] = {
      {"Down", "http://127.0.0.1:" + std::to_string(closed_port) + "/x", "Request failed: "},
      {"Ftp", "ftp://127.0.0.1:" + std::to_string(alive.port()) + "/x", "Request failed: "},
      {"NoUrl", "not a url at all", "Request failed: "},
      {"TlsToPlain", "https://127.0.0.1:" + std::to_string(alive.port()) + "/x", "Request failed: "},
  };
  std::vector<std::string> ids;
  // Counts down to give the four cases the days 09, 08, 07 and 06, so they are tried in table
  // order and "Last", dated the 1st, comes after them all. The date text has room for one digit
  // only.
  int day = 9;
  for (const auto& c : cases)
    ids.push_back(insert_webhook(tenant, c.name, c.url, std::nullopt, true, R"(["lead_exported"])",
                                 "2025-03-0" + std::to_string(day--) + "T00:00:00+00:00"));
  auto last = insert_webhook(tenant, "Last", alive.url("/last"), std::nullopt, true, R"(["lead_exported"])",
                             "2025-03-01T00:00:00+00:00");

  auto [out, err] = trigger(webhooks::WebhookEvent::LeadExported,
                            codec::Json::parse(records::LeadExportedText().finish(0, "/tmp/x.csv", "u-1").text));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(status_of(ids[i]).last_status, "failed") << cases[i].name;
    EXPECT_NE(err.find("Webhook " + cases[i].name + " failed: " + cases[i].failure), std::string::npos) << err;
  }
  EXPECT_EQ(status_of(last).last_status, "success");
  ASSERT_EQ(alive.count(), 1u);  // neither the ftp nor the TLS attempt reached it as a request
  EXPECT_EQ(alive.requests()[0].path, "/last");
}

// The tenant does have a webhook, but for another event, so this covers an empty match rather than
// an empty list.
TEST_F(DispatchTest, NoSubscriberMeansNoRequestButTheKeyIsMade) {
  WebhookReceiver receiver;
  insert_webhook(tenant, "Other", receiver.url(), std::nullopt, true, R"(["lead_claimed"])", "2025-03-01T00:00:00+00:00");
  auto [out, err] = trigger(webhooks::WebhookEvent::SavedSearchDeleted,
                            records::encode(records::SavedSearchData{"s-1", "Gone", "u-1"}));
  EXPECT_EQ(out, "No webhooks configured for event: saved_search_deleted\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(receiver.count(), 0u);
  // file_size throws when the file does not exist, so a key that was never made fails the test
  // too.
  EXPECT_GT(std::filesystem::file_size(keys->path()), 0u);
}

TEST_F(DispatchTest, HangingReceiverHitsTheTenSecondLimit) {
  WebhookReceiver hanging(WebhookReceiver::Mode::Hang);
  auto id = insert_webhook(tenant, "Slow", hanging.url(), std::nullopt, true, R"(["lead_claimed"])",
                           "2025-03-01T00:00:00+00:00");
  // The measured time spans the home's whole life, including its start and the wait until idle,
  // not just the request.
  const auto start = std::chrono::steady_clock::now();
  auto [out, err] = trigger(webhooks::WebhookEvent::LeadClaimed, claimed);
  const auto took = std::chrono::steady_clock::now() - start;
  // Room for a loaded machine above 10 s; a limit of 15 s or more still fails.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);
  // The request did arrive, so the time ran out waiting for the answer, not while connecting.
  EXPECT_EQ(hanging.count(), 1u);
  EXPECT_EQ(status_of(id).last_status, "failed");
  EXPECT_NE(err.find("Webhook Slow failed: Request failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
}

TEST_F(DispatchTest, RowsReadBack) {
  auto id = insert_webhook(tenant, "Rows", "https://x.test/h", "enc2:stored", std::nullopt, R"(["a","b"])",
                           "2025-03-01T00:00:00+00:00");
  auto list = db::app_db::webhooks::get_webhooks(users_fixture::pool(), tenant);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, id);
  // The list read hands back the secret exactly as stored; it is not decrypted at this level.
  EXPECT_EQ((*list)[0].secret, "enc2:stored");
  // The row was inserted with a NULL enabled column, which reads as true.
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_EQ((*list)[0].events, (std::vector<std::string>{"a", "b"}));
  // An unknown id is a successful call that reports false, not an error.
  EXPECT_EQ(db::app_db::webhooks::update_webhook_status(users_fixture::pool(), "no-such-id", "failed", {1, 1}).value(), false);
  EXPECT_TRUE(db::app_db::webhooks::get_webhooks(users_fixture::pool(), users_fixture::add_tenant())->empty());

  // One webhook, only within its tenant.
  auto one = db::app_db::webhooks::get_webhook(users_fixture::pool(), id, tenant);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->name, "Rows");
  EXPECT_EQ((*one)->url, "https://x.test/h");
  // Another tenant asking for an existing id gets a successful read with nothing in it.
  EXPECT_EQ(db::app_db::webhooks::get_webhook(users_fixture::pool(), id, users_fixture::add_tenant()).value(), std::nullopt);
  // Outcomes on several rows at once name the rows they took, not the unknown id; an outcome
  // of an earlier place than the row's is taken and leaves the row as it is.
  auto other = insert_webhook(tenant, "Other", "https://x.test/o", std::nullopt, true, "[]", "2025-03-02T00:00:00+00:00");
  // Joins status and order into one text such as "failed 10", so a single comparison covers both
  // columns.
  auto place_of = [](const std::string& webhook) {
    return users_fixture::value("SELECT last_status || ' ' || last_status_order FROM webhooks WHERE id = $1",
                                db::pg::Params().add(webhook));
  };
  using Outcomes = std::vector<db::app_db::webhooks::Outcome>;
  // No other session holds these rows, so both settings must give the same results.
  for (bool skip_locked : {true, false}) {
    SCOPED_TRACE(skip_locked);
    // The first pass leaves orders 10 and 11 behind; without this reset the second pass's outcome
    // at 10 would come too early for the row at 11 and be ignored.
    users_fixture::exec("UPDATE webhooks SET last_status = NULL, last_status_order = NULL WHERE tenant_id = $1",
                        db::pg::Params().add(tenant));
    auto taken = db::app_db::webhooks::record_outcomes(
        users_fixture::pool(), Outcomes{{id, {10}, "failed"}, {"no-such-id", {10}, "failed"}, {other, {10}, "failed"}},
        skip_locked);
    ASSERT_TRUE(taken) << taken.error().text();
    // Compared as sets because the order of the returned ids is not part of what is checked.
    EXPECT_EQ(std::set<std::string>(taken->begin(), taken->end()), (std::set<std::string>{id, other}));
    EXPECT_EQ(place_of(id), "failed 10");
    EXPECT_EQ(place_of(other), "failed 10");
    // Against rows at 10, the outcome at 9 is outdated and the one at 11 is newer. Both ids are
    // reported as taken, yet only the second row changes, to "success 11".
    taken = db::app_db::webhooks::record_outcomes(users_fixture::pool(),
                                                  Outcomes{{id, {9}, "success"}, {other, {11}, "success"}}, skip_locked);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(std::set<std::string>(taken->begin(), taken->end()), (std::set<std::string>{id, other}));
    EXPECT_EQ(place_of(id), "failed 10");
    EXPECT_EQ(place_of(other), "success 11");
  }

  // One row without a creation time makes the tenant's whole list read fail; the row is not
  // silently skipped.
  users_fixture::exec("UPDATE webhooks SET created_at = NULL WHERE id = $1", db::pg::Params().add(id));
  EXPECT_FALSE(db::app_db::webhooks::get_webhooks(users_fixture::pool(), tenant));
}

}  // namespace
