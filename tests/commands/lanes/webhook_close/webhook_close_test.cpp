// The exit's close of the queued webhook events: each queued event is recorded as a failed
// delivery on its webhook and logged so; when another session holds the webhook row the close
// still returns by its deadline, each event's outcome logged as not known, and when the database
// refuses the record, each event is logged as NOT recorded, never "Recorded".
#include <gtest/gtest.h>

#include <regex>

#include "db/pg/pool.h"
#include "support/webhook_receiver.h"
#include "../webhook_fixture.h"

namespace {

using namespace webhook_lane_fixture;
using test_support::WebhookReceiver;
using namespace std::chrono_literals;

class WebhookClose : public WebhookLaneTest {};

std::size_t lines_with(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST_F(WebhookClose, QueuedEventsAreRecordedOrLoggedAsNotRecordedByTheDeadline) {
  enum class Database { Answering, RowHeld, Refusing };
  for (Database db : {Database::Answering, Database::RowHeld, Database::Refusing}) {
    SCOPED_TRACE(db == Database::Answering ? "database answering"
                 : db == Database::RowHeld ? "webhook row held by another session"
                                           : "database refusing the record");
    const bool locked = db == Database::RowHeld;
    shell::App app{6};
    shell::Dispatcher d{app};
    app.manage(this->app.state<AppState>());
    commands::register_saved_searches_commands(d);
    auto deliveries = commands::webhook_deliveries(app, *app.state<AppState>());

    WebhookReceiver dead(WebhookReceiver::Mode::Hang);
    ASSERT_EQ(dead.error(), "");
    auto t = add_member();
    const std::string secret = "never-in-a-log-" + core::random_uuid();
    auto hook = add_webhook(t, dead.url(), R"(["saved_search_created"])", secret);
    sign_in(t);
    constexpr std::size_t kEvents = 8;
    std::vector<std::future<shell::Reply>> answers;
    for (std::size_t i = 0; i < kEvents; ++i)
      answers.push_back(test_support::invoke(d, "create_saved_search", search(fmt::format("Left {}", i))));
    ASSERT_TRUE(dead.wait_for(1, 20s));
    for (int i = 0; i < 500 && deliveries->pending() < kEvents; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(deliveries->pending(), kEvents);

    // Another session takes the row lock and keeps its transaction open.
    auto other = db::pg::Pool::open(users_fixture::shared_db().url, {.max_connections = 1});
    ASSERT_TRUE(other) << other.error().message;
    std::optional<db::pg::Transaction> hold;
    if (locked) {
      auto tx = (*other)->begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->exec("SELECT id FROM webhooks WHERE id = $1 FOR UPDATE", db::pg::Params().add(hook)));
      hold.emplace(std::move(*tx));
    }
    const std::string trigger = "refuse_" + hook.substr(0, 8);
    if (db == Database::Refusing) {
      exec(fmt::format("CREATE FUNCTION {}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                       "'webhook record refused'; END $$",
                       trigger));
      exec(fmt::format("CREATE TRIGGER {0} BEFORE UPDATE ON webhooks FOR EACH ROW WHEN (OLD.id = '{1}') "
                       "EXECUTE FUNCTION {0}()",
                       trigger, hook));
    }

    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    auto closed = std::async(std::launch::async, [&deliveries, started] { deliveries->close(started + 2s); });
    const bool returned = closed.wait_for(15s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - started;
    if (!returned) hold.reset();  // lets a close that waits on the row end
    closed.wait();
    auto log = testing::internal::GetCapturedStderr();
    hold.reset();
    EXPECT_TRUE(returned) << "the close waited on the database past its deadline";
    EXPECT_LT(took, 5s);

    // One in flight at the receiver; the other seven were queued.
    const std::size_t queued = kEvents - dead.count();
    EXPECT_EQ(queued, kEvents - 1);
    if (db == Database::Refusing) {
      exec(fmt::format("DROP TRIGGER {} ON webhooks", trigger));
      exec(fmt::format("DROP FUNCTION {}()", trigger));
      EXPECT_EQ(lines_with(log, "NOT recorded as failed: "), queued) << log;
      EXPECT_EQ(lines_with(log, "webhook record refused"), queued) << log;
      EXPECT_EQ(lines_with(log, "Recorded as failed"), 0u) << log;
    } else if (locked) {
      // The record went and waits for the row: it may land after the deadline.
      EXPECT_EQ(lines_with(log, "Outcome of its record as failed not known"), queued) << log;
      EXPECT_EQ(lines_with(log, "Recorded as failed"), 0u) << log;
    } else {
      EXPECT_EQ(lines_with(log, "Recorded as failed."), queued) << log;
      EXPECT_EQ(lines_with(log, "NOT recorded"), 0u) << log;
      EXPECT_EQ(status_of(hook), "failed");
    }
    const std::regex line("Event saved_search_created of tenant " + t.tenant_id + " not sent to webhook " + hook);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator())),
              queued)
        << log;
    EXPECT_EQ(log.find(secret), std::string::npos);
    for (auto& a : answers) EXPECT_EQ(a.wait_for(60s), std::future_status::ready);
  }
}

}  // namespace
