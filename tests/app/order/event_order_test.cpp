// The real executable on one application database, one organisation, one webhook: each outcome
// is placed by the number the database's sequence issued for its event, whatever a process
// announced at once or in another order than it read, so the row shows the outcome of the event
// made last whichever delivery ends last.
#include <thread>

#include "app/exit_fixture.h"
#include "db/leads_db/catalogue_fixture.h"
#include "support/host_client.h"

namespace exit_test {
namespace {

class EventOrder : public ExitEvents {
 protected:
  // The statements of the application database waiting for a lock on `table`.
  int waiting_writes(const std::string& table) const {
    return std::stoi(PgServer::query_value(app_url, "SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = "
                                                    "'relation' AND relation = '" + table + "'::regclass")
                         .value_or("0"));
  }
  // How many times the log of the current process says a delivery succeeded.
  std::size_t successes() const { return occurrences(log_text(), "triggered successfully"); }


  // Two leads claimed by the current process, then an export of each started and held at its
  // write by `lock` (taken here), each after it read its webhooks. Call under
  // ASSERT_NO_FATAL_FAILURE.
  void hold_two_exports(const std::string& owner_url, RowLock& lock,
                        std::vector<std::future<test_support::HttpReply>>& exports) {
    const auto leads = PgServer::query_value(owner_url, "SELECT string_agg(id::text, ',') FROM (SELECT id FROM "
                                                        "leads ORDER BY id LIMIT 2) l");
    ASSERT_TRUE(leads);
    auto claimed = client->call("claim_leads", "{\"leadIds\":[" + *leads + "]}");
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    std::vector<std::string> claims;
    for (const auto& c : json::parse(claimed.body)) claims.push_back(c["id"].get<std::string>());
    ASSERT_EQ(claims.size(), 2u) << claimed.body;

    ASSERT_NO_FATAL_FAILURE(hold_lock(lock, "LOCK TABLE claimed_leads IN SHARE MODE"));
    for (int i = 0; i < 2; ++i) {
      std::string path;
      ASSERT_NO_FATAL_FAILURE(granted_path("export" + std::to_string(i) + ".csv", path));
      exports.push_back(std::async(std::launch::async, [this, path, claim = claims[i]] {
        return client->call("export_claimed_leads_csv",
                            json{{"claimedLeadIds", {claim}}, {"filePath", path}, {"ruleIds", nullptr}}.dump());
      }));
      for (int t = 0; t < 400 && waiting_writes("claimed_leads") < i + 1; ++t) std::this_thread::sleep_for(50ms);
      ASSERT_EQ(waiting_writes("claimed_leads"), i + 1) << "the export does not wait at its write\n" << log_text();
    }
  }
};

// B's two exports read the webhooks (the database's sequence numbers them) and wait at their
// write, held by a lock of the test, while a saved search of B is made and delivered: B queues
// them after an event numbered above them. Then B makes a final one (its receiver answers 204
// after 4 s) and A, after it, a final one (answered 500), delivered while B's is still held at
// the receiver. The row reads "failed", the outcome of A's event, the later one.
TEST_F(EventOrder, EventsQueuedOutOfTheirOrderDoNotOutrankALaterEventOfAnother) {
  const auto& catalogue = leads_fixture::catalogue();
  ASSERT_EQ(catalogue.error, "");
  leads_url = catalogue.reader_url;
  receiver->set_mode(WebhookReceiver::Mode::NoContent);
  receiver->set_mode_for_body("A final", WebhookReceiver::Mode::Error);
  receiver->set_delay_for("B final", 4s);
  ASSERT_NO_FATAL_FAILURE(launch());  // A
  {
    json request = {{"name", "Mirror"}, {"url", receiver->url()}, {"secret", "exit-secret"},
                    {"events", {"lead_exported", kEvent}}};
    auto created = client->call("create_webhook", json{{"request", request}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    webhook_id = json::parse(created.body)["id"].get<std::string>();
  }
  ASSERT_NO_FATAL_FAILURE(launch_beside());  // B, the current process

  RowLock lock;
  std::vector<std::future<test_support::HttpReply>> exports;
  ASSERT_NO_FATAL_FAILURE(hold_two_exports(catalogue.owner_url, lock, exports));
  ASSERT_EQ(make_event("B between").status, 200);
  ASSERT_TRUE(receiver->wait_for(1, 20s)) << log_text();
  ASSERT_TRUE(lock.tx->commit());
  for (auto& e : exports) {
    ASSERT_EQ(e.wait_for(30s), std::future_status::ready);
    auto reply = e.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  for (int i = 0; i < 400 && successes() < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(successes(), 3u) << log_text();

  auto b_final = make_event("B final");
  ASSERT_EQ(b_final.status, 200) << b_final.body;
  swap_with_aside(0);  // A
  auto a_final = make_event("A final");
  ASSERT_EQ(a_final.status, 200) << a_final.body;
  for (int i = 0; i < 400 && occurrences(log_text(), "Webhook Mirror failed") == 0; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(occurrences(log_text(), "Webhook Mirror failed"), 1u) << log_text();

  swap_with_aside(0);  // B: its final delivery is answered after A's
  for (int i = 0; i < 400 && successes() < 4; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(successes(), 4u) << log_text();
  EXPECT_EQ(status_of(webhook_id), "failed") << "B's events queued late outrank A's later one\n" << log_text();
}

// One process: two exports read the webhooks before their rows and wait at their write (held by
// a lock of the test) while a saved search is made and delivered; then both are delivered. A
// saved search lost at the exit is recorded "failed" by the close, and the row reads "failed".
TEST_F(EventOrder, AnEventLostAtTheExitOutranksExportsReadBeforeIt) {
  const auto& catalogue = leads_fixture::catalogue();
  ASSERT_EQ(catalogue.error, "");
  leads_url = catalogue.reader_url;
  receiver->set_mode(WebhookReceiver::Mode::Ok);
  ASSERT_NO_FATAL_FAILURE(launch());
  {
    json request = {{"name", "Mirror"}, {"url", receiver->url()}, {"secret", "exit-secret"},
                    {"events", {"lead_exported", kEvent}}};
    auto created = client->call("create_webhook", json{{"request", request}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    webhook_id = json::parse(created.body)["id"].get<std::string>();
  }
  RowLock lock;
  std::vector<std::future<test_support::HttpReply>> exports;
  ASSERT_NO_FATAL_FAILURE(hold_two_exports(catalogue.owner_url, lock, exports));
  ASSERT_EQ(make_event("Between").status, 200);
  ASSERT_TRUE(receiver->wait_for(1, 20s)) << log_text();
  ASSERT_TRUE(lock.tx->commit());
  for (auto& e : exports) {
    ASSERT_EQ(e.wait_for(30s), std::future_status::ready);
    auto reply = e.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  for (int i = 0; i < 400 && successes() < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(successes(), 3u) << log_text();
  ASSERT_EQ(status_of(webhook_id), "success");

  RowLock held_write;
  ASSERT_NO_FATAL_FAILURE(hold_lock(held_write, "LOCK TABLE saved_searches IN EXCLUSIVE MODE"));
  auto lost = std::async(std::launch::async, [this] { return make_event("Lost"); });
  ASSERT_TRUE(waits_for_lock_on("saved_searches")) << "the command does not wait at its write";
  const std::size_t before = log_text().size();
  std::chrono::steady_clock::duration took{};
  ASSERT_NO_FATAL_FAILURE(end_by(kRoads[0], took));
  const std::string exit_log = log_text().substr(before);
  const auto lines = drop_lines(exit_log);
  ASSERT_EQ(lines.size(), 1u) << exit_log;
  EXPECT_TRUE(says_recorded(lines.front())) << lines.front();
  EXPECT_EQ(status_of(webhook_id), "failed") << "the close's record is placed below the exports'\n" << exit_log;
  ASSERT_TRUE(held_write.tx->commit());
  lost.wait_for(10s);
}

}  // namespace
}  // namespace exit_test
