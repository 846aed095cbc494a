// The close's one statement for the events lost at the exit, against a real PostgreSQL: it
// records "failed" on exactly the webhooks the application's own read of the list says subscribe
// (whatever their events text holds), gives each lost event a place from the sequence and a time
// from the database's clock, keeps a later outcome given beside it, and leaves held rows to a
// later statement.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "db/app_db/webhooks.h"
#include "users_fixture.h"

namespace {

using db::app_db::webhooks::LostEvent;
using db::app_db::webhooks::Outcome;
using db::pg::Params;
using users_fixture::value;

std::string insert_webhook(const std::string& tenant_id, const std::string& events, std::optional<bool> enabled = true) {
  std::string id = core::random_uuid();
  users_fixture::exec(
      "INSERT INTO webhooks (id, tenant_id, name, url, enabled, events, created_at, updated_at) "
      "VALUES ($1, $2, $1, 'http://receiver.test/', $3, $4, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
      Params().add(id).add(tenant_id).add(enabled).add(events));
  return id;
}

std::string status_of(const std::string& id) {
  return value("SELECT COALESCE(last_status, 'none') FROM webhooks WHERE id = $1", Params().add(id));
}

class LostRecords : public users_fixture::RowsTest {};

TEST_F(LostRecords, TheWebhooksRecordedAreThoseTheApplicationsReadSaysSubscribe) {
  const std::string tenant = users_fixture::add_tenant(), other = users_fixture::add_tenant();
  const struct {
    const char* what;
    std::string events;
    std::optional<bool> enabled = true;
  } cases[] = {
      {"the event alone", R"(["saved_search_created"])"},
      {"among others, blanks around", " \t[ \"lead_claimed\" ,\n\"saved_search_created\" ]\r\n"},
      {"an escape in its name", R"(["saved\u005fsearch_created"])"},
      {"beside an escaped NUL", R"(["a\u0000b","saved_search_created"])"},
      {"beside a surrogate pair", R"(["\ud83d\ude00","saved_search_created"])"},
      {"beside escapes of every kind", R"(["\"\\\/\b\f\n\r\t","saved_search_created"])"},
      {"enabled NULL", R"(["saved_search_created"])", std::nullopt},
      {"disabled", R"(["saved_search_created"])", false},
      {"another event", R"(["lead_claimed"])"},
      {"another letter case", R"(["Saved_search_created"])"},
      {"an empty list", "[]"},
      {"nested", R"([["saved_search_created"]])"},
      {"an object", R"({"saved_search_created":true})"},
      {"a string", R"("saved_search_created")"},
      {"a number beside it", R"(["saved_search_created",1])"},
      {"unclosed", R"(["saved_search_created")"},
      {"trailing characters", R"(["saved_search_created"] x)"},
      {"a trailing comma", R"(["saved_search_created",])"},
      {"a lone surrogate beside it", R"(["\ud800","saved_search_created"])"},
      {"a bad escape beside it", R"(["\x","saved_search_created"])"},
      {"a raw line break in a name", "[\"saved_search_created\",\"a\nb\"]"},
      {"single quotes", "['saved_search_created']"},
      {"not JSON", "saved_search_created"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(insert_webhook(tenant, c.events, c.enabled));
  const std::string elsewhere = insert_webhook(other, R"(["saved_search_created"])");

  // What the application's own read says: the webhooks that subscribe, enabled or not.
  auto read = db::app_db::webhooks::read_subscribers(users_fixture::pool(), tenant);
  ASSERT_TRUE(read) << read.error().text();
  std::map<std::string, bool> subscribed;
  for (const auto& w : read->webhooks)
    subscribed[w.id] =
        w.enabled && std::find(w.events.begin(), w.events.end(), "saved_search_created") != w.events.end();

  const std::string before = value("SELECT last_value FROM webhook_event_order");
  auto conn = users_fixture::pool().acquire();
  ASSERT_TRUE(conn) << conn.error().text();
  auto recorded = db::app_db::webhooks::record_with_lost(*conn, {}, {{tenant, "saved_search_created"}}, true);
  ASSERT_TRUE(recorded) << recorded.error().text();
  const std::string after = value("SELECT last_value FROM webhook_event_order");

  std::size_t met = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(subscribed.contains(ids[i]));
    EXPECT_EQ(status_of(ids[i]), subscribed[ids[i]] ? "failed" : "none");
    const auto record = std::find_if(recorded->lost.begin(), recorded->lost.end(),
                                     [&](const auto& r) { return r.webhook_id == ids[i]; });
    EXPECT_EQ(record != recorded->lost.end(), subscribed[ids[i]]);
    if (record == recorded->lost.end()) continue;
    ++met;
    EXPECT_TRUE(record->taken);
    EXPECT_EQ(record->event, 0u);
    EXPECT_EQ(record->webhook_name, ids[i]);
  }
  EXPECT_EQ(met, 7u) << "the cases above the disabled one subscribe";
  EXPECT_EQ(status_of(elsewhere), "none");

  // One place of the sequence for the event, drawn by this statement; its time the database's
  // clock, and the time shown beside it the same instant as PostgreSQL reads the text.
  EXPECT_EQ(std::stoll(after), std::stoll(before) + 1);
  EXPECT_EQ(value("SELECT string_agg(DISTINCT last_status_order::text, ',') FROM webhooks WHERE tenant_id = $1 "
                  "AND last_status IS NOT NULL",
                  Params().add(tenant)),
            after);
  EXPECT_EQ(value("SELECT bool_and(last_triggered_at::timestamptz = timestamptz 'epoch' + last_status_place * "
                  "interval '1 microsecond' AND last_triggered_at ~ "
                  "'^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6})?\\+00:00$' "
                  "AND abs(last_status_place - (extract(epoch FROM clock_timestamp()) * 1000000)::bigint) < 60000000)::text "
                  "FROM webhooks WHERE tenant_id = $1 AND last_status IS NOT NULL",
                  Params().add(tenant)),
            "true");
}

// Two lost events meet one webhook, beside an outcome given for it and for another: each lost
// event has its own place, the webhook takes the greatest, and a row another session holds is
// left out for a later statement (its record returned untaken).
TEST_F(LostRecords, EachLostEventHasItsPlaceAndAHeldRowIsLeftForLater) {
  const std::string tenant = users_fixture::add_tenant();
  const std::string both = insert_webhook(tenant, R"(["saved_search_created","lead_claimed"])");
  const std::string held = insert_webhook(tenant, R"(["lead_claimed"])");
  const std::string given = insert_webhook(tenant, "[]");

  auto holder = db::pg::Pool::open(users_fixture::shared_db().url, {.max_connections = 1});
  ASSERT_TRUE(holder) << holder.error().text();
  auto began = (*holder)->begin();
  ASSERT_TRUE(began) << began.error().text();
  std::optional<db::pg::Transaction> tx;
  tx.emplace(std::move(*began));
  ASSERT_TRUE(tx->exec("SELECT id FROM webhooks WHERE id = $1 FOR UPDATE", Params().add(held)));

  const std::int64_t now_us = std::stoll(value("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint"));
  // Places below any the sequence issues.
  const std::vector<Outcome> outcomes{{given, {0, now_us}, "success"}, {both, {0, now_us}, "success"}};
  auto conn = users_fixture::pool().acquire();
  ASSERT_TRUE(conn) << conn.error().text();
  auto recorded = db::app_db::webhooks::record_with_lost(
      *conn, outcomes, {{tenant, "saved_search_created"}, {tenant, "lead_claimed"}}, true);
  ASSERT_TRUE(recorded) << recorded.error().text();

  std::map<std::pair<std::size_t, std::string>, db::app_db::webhooks::LostRecord> by;
  for (const auto& r : recorded->lost) by[{r.event, r.webhook_id}] = r;
  ASSERT_EQ(by.size(), 3u);
  auto at = [&](std::size_t event, const std::string& id) { return by[std::pair(event, id)]; };
  EXPECT_LT(at(0, both).stamp.place, at(1, both).stamp.place);
  EXPECT_EQ(at(1, both).stamp.place, at(1, held).stamp.place);
  EXPECT_TRUE(at(1, both).taken);
  EXPECT_FALSE(at(1, held).taken);
  EXPECT_EQ(by.size(), 3u) << "a record beside the three expected";
  std::sort(recorded->taken.begin(), recorded->taken.end());
  std::vector<std::string> taken{both, given};
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(recorded->taken, taken);

  EXPECT_EQ(value("SELECT last_status || ',' || last_status_order FROM webhooks WHERE id = $1", Params().add(both)),
            "failed," + std::to_string(at(1, both).stamp.place));
  EXPECT_EQ(status_of(given), "success");
  tx.reset();
  EXPECT_EQ(status_of(held), "none");
}

}  // namespace
