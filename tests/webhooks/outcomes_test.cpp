// A webhook's recorded outcome against real PostgreSQL: placed by its event's order (the database's
// sequence) whatever the order the writes land in (a row held by another session, a
// refusal at the close, two homes on one database, one stamping its envelopes ahead), a database
// away behind a relay that is switched off (the queue held, the outcomes owed and taken by the
// close), and the close's records on a connection of its own and their lines when a record went
// and no answer came.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include "home_fixture.h"
#include "support/pg_relay.h"
#include "support/pg_server.h"

namespace {

using namespace home_fixture;

class OutcomesTest : public DeliveriesTest {
 protected:
  // A pool on the shared database through `relay`, as the application opens its own.
  db::app_db::AppDatabase through(const test_support::PgRelay& relay, std::size_t connections = 4) {
    auto pool = db::pg::Pool::open(relay.url_through(users_fixture::shared_db().url), {.max_connections = connections});
    EXPECT_TRUE(pool) << pool.error().message;
    return {pool ? *pool : nullptr};
  }
};

// The event numbers each request to `receiver` carried, in arrival order.
std::vector<int> numbers(const WebhookReceiver& receiver) {
  std::vector<int> out;
  for (const auto& r : receiver.requests()) out.push_back(Json::parse(r.body)["data"]["n"].get<int>());
  return out;
}

// A delivery's "success" write waits behind another session's lock on the row; that session
// writes an outcome of another place and commits. The write checked again on that row version
// keeps a later place and replaces an earlier one.
TEST_F(OutcomesTest, AnOutcomeWaitingBehindALockKeepsALaterPlaceThatLandedFirst) {
  const struct {
    const char* what;
    std::int64_t shift;  // the other outcome's place beside the event's
    const char* left;
  } cases[] = {
      {"a later event's failed landed first", 1'000'000, "failed"},
      {"an earlier event's failed landed first", -1'000'000, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebhookReceiver receiver;
    ASSERT_EQ(receiver.error(), "");
    receiver.hold();  // the delivery ends only once the row is locked
    const auto t = users_fixture::add_tenant();
    const auto watched = hook(t, receiver.url(), "Watched");
    auto h = home({.db_threads = 1});
    queue(*h, t, data(1), 1);
    // The event's place is at most the sequence's value once it was queued.
    const std::int64_t queued_at = std::stoll(users_fixture::value("SELECT last_value FROM webhook_event_order"));
    ASSERT_TRUE(receiver.wait_for(1, 10s));
    RowLock lock({watched});
    receiver.release();
    ASSERT_TRUE(lock_waiters(1)) << "the delivery's write did not wait behind the lock";
    lock.exec("UPDATE webhooks SET last_status = 'failed', last_status_order = $2 WHERE id = $1",
              db::pg::Params().add(watched).add(queued_at + c.shift));
    lock.commit();
    EXPECT_TRUE(h->idle_by(Clock::now() + 15s));
    EXPECT_EQ(status_of(watched), c.left);
  }
}

// Two events of one webhook queued behind its delivery in flight (its receiver holds it) in the
// reverse of their places (as an export reads its webhooks before its rows): the later place
// first. Whatever stands for both, two marks joined into one or the close's record of the
// queue, it records "failed" at the higher place, so a third event whose place lies between
// them, delivered after by another home, leaves the row "failed".
TEST_F(OutcomesTest, WhatStandsForEventsQueuedAgainstTheirPlacesKeepsTheHigherPlace) {
  const struct {
    const char* what;
    bool marks;  // lost events, queued as marks; else deliveries the close takes
  } cases[] = {{"two marks joined into one", true}, {"the close's record of the queue", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebhookReceiver receiver;
    ASSERT_EQ(receiver.error(), "");
    receiver.hold();
    const auto t = users_fixture::add_tenant();
    const auto watched = hook(t, receiver.url(), "Watched");
    auto h = home();
    queue(*h, t, data(0), 1);
    ASSERT_TRUE(receiver.wait_for(1, 10s));
    // Three reads of the tenant's webhooks: three places of the database's sequence, in order.
    auto earlier = h->subscribers(t), between = h->subscribers(t), later = h->subscribers(t);
    ASSERT_TRUE(earlier && between && later);
    ASSERT_LT(earlier->stamp.place, between->stamp.place);
    ASSERT_LT(between->stamp.place, later->stamp.place);
    testing::internal::CaptureStderr();
    // Each announced on a thread of its own (its producer may wait for its delivery), the next once
    // it was queued.
    for (auto* read : {&*later, &*earlier}) {
      webhooks::Deliveries::Announcement a{t, webhooks::WebhookEvent::SavedSearchCreated,
                                           codec::JsonText{codec::dump(data(1))}, core::now_rfc3339()};
      a.subscribers = *read;
      if (c.marks) a.lost = "its command was lost";
      const std::uint64_t before = h->queued();
      producers.push_back(std::async(std::launch::async, [d = h.get(), a = std::move(a)]() mutable { d->announce(std::move(a)); }));
      for (int i = 0; i < 3000 && h->queued() == before; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_GT(h->queued(), before) << "the event was not queued";
    }
    if (c.marks) {
      receiver.release();
      EXPECT_TRUE(h->idle_by(Clock::now() + 15s));
    } else {
      h->close(Clock::now() + 3s);
      receiver.release();
    }
    h.reset();
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status_of(watched), "failed") << log;
    EXPECT_EQ(users_fixture::value("SELECT last_status_order::text FROM webhooks WHERE id = $1",
                                   db::pg::Params().add(watched)),
              std::to_string(later->stamp.place))
        << log;

    auto other = home();
    webhooks::Deliveries::Announcement a{t, webhooks::WebhookEvent::SavedSearchCreated,
                                         codec::JsonText{codec::dump(data(2))}, core::now_rfc3339()};
    a.subscribers = *between;
    other->announce(std::move(a));  // waits for its delivery: nothing else is queued
    EXPECT_TRUE(receiver.wait_for(2, 10s));
    EXPECT_TRUE(other->idle_by(Clock::now() + 15s));
    EXPECT_EQ(status_of(watched), "failed") << "the event between them wrote over the later one's outcome";
  }
}

// An event refused at the close ("the application is stopping") while an older delivery of its
// webhook is in flight: the refusal is written at once, the delivery's "success" after it, and
// the row reads "failed".
TEST_F(OutcomesTest, AnEventRefusedAtTheCloseLeavesFailedOverTheDeliveryInFlight) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  receiver.set_delay(1500ms);
  const auto t = users_fixture::add_tenant();
  const auto watched = hook(t, receiver.url(), "Watched");
  auto h = home();
  queue(*h, t, data(1), 1);
  ASSERT_TRUE(receiver.wait_for(1, 10s));
  testing::internal::CaptureStderr();
  std::thread closing([&] { h->close(Clock::now() + 5s); });
  std::this_thread::sleep_for(200ms);
  h->announce(t, webhooks::WebhookEvent::SavedSearchCreated, data(2), core::now_rfc3339());
  closing.join();
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_about(log, watched, "Recorded as failed."), 1u) << log;
  EXPECT_EQ(receiver.count(), 1u);
  EXPECT_EQ(status_of(watched), "failed");
}

// Two homes on one database, as two processes: B closes and records "failed" for the event it
// lost; then A's older backlog is delivered (the receiver held every answer until then) and the
// row keeps "failed"; A's next event, newer than B's, writes "success".
TEST_F(OutcomesTest, AnotherHomesOlderBacklogLeavesTheFailedOfALaterLostEvent) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  receiver.hold();
  const auto t = users_fixture::add_tenant();
  const auto watched = hook(t, receiver.url(), "Watched");
  auto a = home({.db_threads = 1});
  auto b = home();
  const auto then = std::chrono::system_clock::now() - 60s;
  for (int e = 0; e < 3; ++e)
    queue(*a, t, data(e), 1, webhooks::WebhookEvent::SavedSearchCreated, core::rfc3339_utc(then + e * 1s));
  queue(*b, t, data(10), 1);
  queue(*b, t, data(11), 1);
  for (int i = 0; i < 1000 && std::ranges::count(numbers(receiver), 10) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(std::ranges::count(numbers(receiver), 10), 1) << "B's first event was not sent";

  testing::internal::CaptureStderr();
  b->close(Clock::now() + 3s);  // returns once its record is taken
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_about(log, watched, "Recorded as failed."), 1u) << log;
  receiver.release();
  EXPECT_TRUE(a->idle_by(Clock::now() + 30s));
  EXPECT_EQ(std::ranges::count_if(numbers(receiver), [](int n) { return n < 3; }), 3);
  EXPECT_EQ(status_of(watched), "failed");

  queue(*a, t, data(20), 1);
  EXPECT_TRUE(a->idle_by(Clock::now() + 30s));
  EXPECT_EQ(status_of(watched), "success");
}

// Two homes on one database, as two processes, one stamping its envelopes 10 minutes ahead (a
// desktop whose clock runs ahead): each later event's outcome stands, whichever home made it, and
// the row's "last triggered" time (and the time older builds compare) is the database's clock as
// the event was queued.
TEST_F(OutcomesTest, TheLatestEventsOutcomeStandsWhateverTheEnvelopesClockSays) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  const auto t = users_fixture::add_tenant();
  const auto watched = hook(t, receiver.url(), "Watched");
  auto ahead = home(), on_time = home();
  const struct {
    const char* what;
    bool ahead;
    WebhookReceiver::Mode answer;
    const char* reads;
  } steps[] = {
      {"a success in the home ahead", true, WebhookReceiver::Mode::Ok, "success"},
      {"a later failure in the home on time", false, WebhookReceiver::Mode::Error, "failed"},
      {"a later failure in the home ahead", true, WebhookReceiver::Mode::Error, "failed"},
      {"a later success in the home on time", false, WebhookReceiver::Mode::Ok, "success"},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    receiver.set_mode(step.answer);
    webhooks::Deliveries& h = step.ahead ? *ahead : *on_time;
    const auto stamp = core::rfc3339_utc(std::chrono::system_clock::now() + (step.ahead ? 10min : 0min));
    const std::int64_t before = db_clock_us();
    queue(h, t, data(n++), 1, webhooks::WebhookEvent::SavedSearchCreated, stamp);
    EXPECT_TRUE(h.idle_by(Clock::now() + 15s));
    const std::int64_t after = db_clock_us();
    EXPECT_EQ(status_of(watched), step.reads);
    const auto row = users_fixture::value(
        "SELECT last_status_place::text || ' ' || (extract(epoch FROM last_triggered_at::timestamptz) * 1000000)::bigint "
        "FROM webhooks WHERE id = $1",
        db::pg::Params().add(watched));
    const auto space = row.find(' ');
    ASSERT_NE(space, std::string::npos) << row;
    const std::int64_t place = std::stoll(row.substr(0, space)), shown = std::stoll(row.substr(space + 1));
    EXPECT_EQ(shown, place);
    EXPECT_GE(place, before);
    EXPECT_LE(place, after);
  }
}

// An outcome owed since the database was away, for a webhook that lost nothing at the close:
// with the database back, the close records it on its own connection by its deadline, though the
// home ends right after, and says so; with the database still away, its line says it was NOT
// recorded.
TEST_F(OutcomesTest, TheCloseTakesTheOwedOutcomes) {
  const struct {
    const char* what;
    bool back_before_close;
    const char* line;
    const char* reads;
  } cases[] = {
      {"the database back before the close", true, ") recorded as success once the database answered.", "success"},
      {"the database away through the close", false, "): its owed success NOT recorded: ", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PgRelay relay(test_support::PgServer::get().port());
    ASSERT_NE(relay.port(), 0);
    WebhookReceiver receiver;
    ASSERT_EQ(receiver.error(), "");
    receiver.hold();  // answered once the database is away
    const auto t = users_fixture::add_tenant();
    const auto watched = hook(t, receiver.url(), "Watched");
    auto h = home_on(through(relay));
    queue(*h, t, data(0), 1);
    ASSERT_TRUE(receiver.wait_for(1, 10s));
    relay.set_on(false);
    receiver.release();
    for (int i = 0; i < 1000 && h->owed() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(h->owed(), 1u) << "the delivery's success is not owed";
    // The delivery's slot is given back after its outcome was found owed.
    ASSERT_TRUE(h->idle_by(Clock::now() + 10s));
    if (c.back_before_close) relay.set_on(true);
    testing::internal::CaptureStderr();
    h->close(Clock::now() + 2s);
    EXPECT_EQ(status_of(watched), c.reads);
    h.reset();
    auto log = testing::internal::GetCapturedStderr();
    relay.set_on(true);
    EXPECT_NE(log.find("Webhook " + watched + " (Watched" + c.line), std::string::npos) << log;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status_of(watched), c.reads);
  }
}

// The close's record for a held row has gone when its connection is cut: its line says the
// outcome is not known, and the row reads "failed" once the lock goes, with the home gone.
TEST_F(OutcomesTest, ACloseRecordWhoseConnectionIsCutAfterItWentIsNotKnown) {
  test_support::PgRelay relay(test_support::PgServer::get().port());
  ASSERT_NE(relay.port(), 0);
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  receiver.hold();
  const auto t = users_fixture::add_tenant();
  const auto held = hook(t, receiver.url(), "Held");
  auto h = home_on(through(relay));
  queue(*h, t, data(0), 1);
  ASSERT_TRUE(receiver.wait_for(1, 10s));
  queue(*h, t, data(1), 1);
  RowLock lock({held});
  testing::internal::CaptureStderr();
  std::thread closing([&] { h->close(Clock::now() + 3s); });
  const bool waited = lock_waiters(1);
  relay.set_on(false);
  closing.join();
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(waited) << "the close's record did not wait behind the lock";
  EXPECT_EQ(lines_about(log, held, "Outcome of its record as failed not known"), 1u) << log;
  EXPECT_EQ(lines_about(log, held, "Recorded as failed."), 0u) << log;
  EXPECT_EQ(lines_about(log, held, "NOT recorded"), 0u) << log;
  h.reset();  // nothing of the home writes after this
  receiver.release();
  EXPECT_EQ(status_of(held), "none");
  lock.release();
  EXPECT_EQ(status_becomes(held, "failed"), "failed");
}

// 2 webhooks at receivers answering in 1 s, 30 events each; the database's relay is switched
// off once 3 arrived at each. Back on 3 s later: every event arrives once at each and both read
// "success". Kept off through the close and on after it: both read "failed" once the database
// takes the owed records.
TEST_F(OutcomesTest, ADatabaseAwayHoldsTheQueuesAndOwesTheOutcomes) {
  const struct {
    const char* what;
    bool off_through_close;
  } cases[] = {{"back 3 s later", false}, {"off through the close", true}};
  constexpr int kEvents = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PgRelay relay(test_support::PgServer::get().port());
    ASSERT_NE(relay.port(), 0);
    WebhookReceiver first, second;
    ASSERT_EQ(first.error() + second.error(), "");
    first.set_delay(1s);
    second.set_delay(1s);
    const auto t = users_fixture::add_tenant();
    const std::vector<std::string> hooks{hook(t, first.url(), "First"), hook(t, second.url(), "Second")};
    auto h = home_on(through(relay));
    for (int e = 0; e < kEvents; ++e) queue(*h, t, data(e), 2);
    ASSERT_TRUE(first.wait_for(3, 30s) && second.wait_for(3, 30s));
    testing::internal::CaptureStderr();
    relay.set_on(false);
    if (!c.off_through_close) {
      std::this_thread::sleep_for(3s);
      relay.set_on(true);
      EXPECT_TRUE(h->idle_by(Clock::now() + 90s));
      auto log = testing::internal::GetCapturedStderr();
      std::vector<int> all(kEvents);
      for (int e = 0; e < kEvents; ++e) all[e] = e;
      EXPECT_EQ(numbers(first), all) << log.substr(0, 3000);
      EXPECT_EQ(numbers(second), all);
      for (const auto& id : hooks) EXPECT_EQ(status_becomes(id, "success"), "success") << id;
      continue;
    }
    std::this_thread::sleep_for(1500ms);
    h->close(Clock::now() + 2s);
    relay.set_on(true);
    for (const auto& id : hooks) EXPECT_EQ(status_becomes(id, "failed"), "failed") << id;
    h.reset();  // its threads' lines are all written: a record's line follows its write
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_LT(first.count(), static_cast<std::size_t>(kEvents));
    EXPECT_LT(second.count(), static_cast<std::size_t>(kEvents));
    for (const auto& id : hooks) EXPECT_NE(log.find("Webhook " + id), std::string::npos) << log.substr(0, 3000);
  }
}

// The home's one database thread is held in a "success" write behind a row another session
// holds, the commands' pool's only connection is borrowed, and new connections take 5 s: the
// close still records the free webhook by its deadline on the connection it opened ahead, and
// the held one once the row is free.
TEST_F(OutcomesTest, TheClosesRecordsNeedNoNewConnection) {
  test_support::PgRelay relay(test_support::PgServer::get().port());
  ASSERT_NE(relay.port(), 0);
  WebhookReceiver gate, first, second;
  ASSERT_EQ(gate.error() + first.error() + second.error(), "");
  gate.set_delay(300ms);
  const auto g = users_fixture::add_tenant(), t = users_fixture::add_tenant();
  const auto gate_hook = hook(g, gate.url(), "Gate");
  const auto held = hook(t, first.url(), "Held");
  const auto free = hook(t, second.url(), "Free");
  auto db = through(relay, 1);
  auto h = home_on(db, {.connections = 1, .db_threads = 1});
  // The commands' pool's connection and the close's.
  for (int i = 0; i < 1000 && relay.relaying() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(relay.relaying(), 2u);
  RowLock lock({gate_hook, held});
  queue(*h, g, data(0), 1);
  ASSERT_TRUE(gate.wait_for(1, 10s));
  for (int e = 0; e < 2; ++e) queue(*h, t, data(e), 2);
  ASSERT_TRUE(lock_waiters(1)) << "the gate's write did not wait behind the lock";
  relay.set_connect_delay(5s);
  auto borrowed = db.pool->acquire();
  ASSERT_TRUE(borrowed);

  testing::internal::CaptureStderr();
  const auto started = Clock::now();
  h->close(started + 2s);
  const auto took = Clock::now() - started;
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 3500ms);
  EXPECT_EQ(lines_about(log, free, "Recorded as failed."), 2u) << log;
  EXPECT_EQ(lines_about(log, held, "Outcome of its record as failed not known"), 2u) << log;
  EXPECT_EQ(status_of(free), "failed");
  lock.release();
  EXPECT_EQ(status_becomes(held, "failed"), "failed");
  EXPECT_EQ(first.count() + second.count(), 0u);
}

}  // namespace

// Three events of one tenant announced while the database is away (its relay switched off): the
// read of the tenant's webhooks the database did not answer is no answer, so each event waits
// and is read again; with the database back 1.5 s later, each receiver gets the three events
// once, in the order made, and the rows read "success".
TEST_F(OutcomesTest, EventsWhoseWebhooksCouldNotBeReadWaitForTheDatabaseInOrder) {
  test_support::PgRelay relay(test_support::PgServer::get().port());
  ASSERT_NE(relay.port(), 0);
  WebhookReceiver first, second;
  ASSERT_EQ(first.error(), "");
  ASSERT_EQ(second.error(), "");
  const auto t = users_fixture::add_tenant();
  const auto a = hook(t, first.url(), "First"), b = hook(t, second.url(), "Second");
  auto h = home_on(through(relay));
  relay.set_on(false);
  testing::internal::CaptureStderr();
  for (int n = 1; n <= 3; ++n) h->announce(t, webhooks::WebhookEvent::SavedSearchCreated, data(n), core::now_rfc3339());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(first.count() + second.count(), 0u);
  relay.set_on(true);
  EXPECT_TRUE(first.wait_for(3, 15s));
  EXPECT_TRUE(second.wait_for(3, 15s));
  EXPECT_TRUE(h->idle_by(Clock::now() + 15s));
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(numbers(first), (std::vector<int>{1, 2, 3})) << log;
  EXPECT_EQ(numbers(second), (std::vector<int>{1, 2, 3})) << log;
  EXPECT_EQ(status_becomes(a, "success"), "success");
  EXPECT_EQ(status_becomes(b, "success"), "success");
  // The first event's read said it waits; the later ones waited behind it without a read.
  std::size_t waits = 0;
  for (auto at = log.find("wait for the database: Failed to get webhooks"); at != std::string::npos;
       at = log.find("wait for the database: Failed to get webhooks", at + 1))
    ++waits;
  EXPECT_EQ(waits, 1u) << log;
}

// The close comes while an event waits for the read of its webhooks, which another session's
// lock on the table holds: the close takes it as lost and reads the webhooks itself on its own
// connection; once the lock goes, each webhook that subscribes reads "failed" with its line and
// the other tenant's webhook is left alone. With the database still away through the close,
// the event's line says it was NOT recorded.
TEST_F(OutcomesTest, TheCloseRecordsTheEventsWaitingForTheirWebhooksRead) {
  const struct {
    const char* what;
    bool back;
  } cases[] = {{"the database back, the table locked", true}, {"the database away through the close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PgRelay relay(test_support::PgServer::get().port());
    ASSERT_NE(relay.port(), 0);
    WebhookReceiver receiver;
    ASSERT_EQ(receiver.error(), "");
    const auto t = users_fixture::add_tenant(), other = users_fixture::add_tenant();
    const auto watched = hook(t, receiver.url(), "Watched");
    const auto elsewhere = hook(other, receiver.url(), "Elsewhere");
    const auto unsubscribed = hook(t, receiver.url(), "Unsubscribed", std::nullopt, R"(["lead_claimed"])");
    auto h = home_on(through(relay));
    relay.set_on(false);
    testing::internal::CaptureStderr();
    h->announce(t, webhooks::WebhookEvent::SavedSearchCreated, data(1), core::now_rfc3339());
    std::optional<RowLock> lock;
    if (c.back) {
      lock.emplace(std::vector<std::string>{});
      lock->exec("LOCK TABLE webhooks IN ACCESS EXCLUSIVE MODE", {});
      relay.set_on(true);
      ASSERT_TRUE(lock_waiters(1)) << "the read again did not wait behind the lock";
    }
    std::thread closing([&] { h->close(Clock::now() + 3s); });
    if (c.back) {
      ASSERT_TRUE(lock_waiters(2)) << "the close's read did not wait behind the lock";
      lock->commit();
    }
    closing.join();
    h.reset();
    auto log = testing::internal::GetCapturedStderr();
    relay.set_on(true);
    EXPECT_EQ(receiver.count(), 0u);
    const std::string why = "the application stopped before the database answered the read of its webhooks";
    if (c.back) {
      EXPECT_EQ(status_of(watched), "failed") << log;
      EXPECT_EQ(lines_about(log, watched, why + ". Recorded as failed."), 1u) << log;
    } else {
      EXPECT_EQ(status_of(watched), "none") << log;
      EXPECT_NE(log.find("Event saved_search_created of tenant " + t + " not sent to its webhooks: " + why +
                         ". NOT recorded as failed: "),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(status_of(elsewhere), "none");
    EXPECT_EQ(status_of(unsubscribed), "none");
  }
}

// The events the exit took from their commands, handed to the close while the home's database
// pool has no connection free (every one borrowed by commands): the close reads their webhooks
// and records them on its own connection, each subscribed webhook of their tenant reading
// "failed" with a line, by the deadline.
TEST_F(OutcomesTest, LostEventsAreRecordedOnTheClosesOwnConnection) {
  auto pool = db::pg::Pool::open(users_fixture::shared_db().url, {.max_connections = 2});
  ASSERT_TRUE(pool) << pool.error().message;
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  const auto t = users_fixture::add_tenant(), other = users_fixture::add_tenant();
  const auto created = hook(t, receiver.url(), "Created");
  const auto both = hook(t, receiver.url(), "Both", std::nullopt, R"(["saved_search_deleted","saved_search_created"])");
  const auto claims = hook(t, receiver.url(), "Claims", std::nullopt, R"(["lead_claimed"])");
  const auto elsewhere = hook(other, receiver.url(), "Elsewhere");
  auto h = home_on({*pool});
  std::vector<db::pg::Conn> taken;
  for (int i = 0; i < 2; ++i) {
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn) << conn.error().message;
    taken.push_back(std::move(*conn));
  }
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  h->close(start + 2s, {{t, webhooks::WebhookEvent::SavedSearchCreated}, {t, webhooks::WebhookEvent::SavedSearchDeleted}});
  const auto took = Clock::now() - start;
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(status_of(created), "failed") << log;
  EXPECT_EQ(status_of(both), "failed") << log;
  EXPECT_EQ(status_of(claims), "none") << log;
  EXPECT_EQ(status_of(elsewhere), "none") << log;
  const std::string why = "the application stopped while the command that makes it ran. Recorded as failed.";
  EXPECT_EQ(lines_about(log, created, why), 1u) << log;
  EXPECT_EQ(lines_about(log, both, why), 2u) << log;
  EXPECT_EQ(receiver.count(), 0u);
  // The place of the records is the sequence's, and their time the database's clock.
  EXPECT_EQ(users_fixture::value("SELECT (last_status_order > 0 AND last_status_place > 1700000000000000)::text "
                                 "FROM webhooks WHERE id = $1",
                                 db::pg::Params().add(created)),
            "true");
}

// A delivery in flight when the close begins. Answered 1 s before the close's send-by time with
// the database 300 ms away each way (set once the delivery went, on the connections opened by
// then), so that a write of its own would still be under way at that time: its "success" stands,
// written by the close's writer, and nothing records it "failed" after. Still unanswered at the
// send-by time: it is recorded "failed" with its line, and its late answer writes nothing.
TEST_F(OutcomesTest, ADeliveryAnsweredDuringTheCloseIsWrittenAndOneCutByItHasItsLine) {
  const struct {
    const char* what;
    bool answers;
    std::chrono::milliseconds latency;
    const char* reads;
  } cases[] = {{"answered during the close", true, 300ms, "success"},
               {"unanswered at the send-by time", false, 0ms, "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PgRelay relay(test_support::PgServer::get().port());
    ASSERT_NE(relay.port(), 0);
    WebhookReceiver receiver;
    ASSERT_EQ(receiver.error(), "");
    // The close below sends its last statements 2.25 s after it began.
    if (c.answers)
      receiver.set_delay(1250ms);
    else
      receiver.hold();
    const auto t = users_fixture::add_tenant();
    const auto watched = hook(t, receiver.url(), "Watched");
    auto h = home_on(through(relay));
    queue(*h, t, data(0), 1);
    ASSERT_TRUE(receiver.wait_for(1, 10s));
    relay.set_latency(c.latency);
    testing::internal::CaptureStderr();
    const auto started = Clock::now();
    h->close(started + 2500ms);
    auto log = testing::internal::GetCapturedStderr();
    receiver.release();
    // Whatever went to the database by now has landed.
    std::this_thread::sleep_until(started + 4500ms);
    EXPECT_EQ(status_of(watched), c.reads) << log;
    const std::string cut = "the application stopped before its receiver answered. Recorded as failed.";
    EXPECT_EQ(lines_about(log, watched, cut), c.answers ? 0u : 1u) << log;
    EXPECT_EQ(lines_about(log, watched, "NOT recorded"), 0u) << log;
    h.reset();
    EXPECT_EQ(status_of(watched), c.reads);
  }
}

// The close's connection is lost just before it and a new one takes 3 s to open: the record of
// the queued event cannot go by the deadline, whose line says it was NOT recorded; the writer,
// which gets its connection after that, sends nothing, so the line stays true.
TEST_F(OutcomesTest, ARecordNotSentByTheDeadlineIsNotSentAfterIt) {
  test_support::PgRelay relay(test_support::PgServer::get().port());
  ASSERT_NE(relay.port(), 0);
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  receiver.hold();
  const auto t = users_fixture::add_tenant();
  const auto watched = hook(t, receiver.url(), "Watched");
  auto h = home_on(through(relay));
  queue(*h, t, data(0), 1);
  ASSERT_TRUE(receiver.wait_for(1, 10s));
  queue(*h, t, data(1), 1);
  relay.set_on(false);
  relay.set_on(true);
  relay.set_connect_delay(3s);
  testing::internal::CaptureStderr();
  const auto started = Clock::now();
  h->close(started + 1500ms);
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_about(log, watched, "NOT recorded as failed: the time to record it ran out"), 1u) << log;
  std::this_thread::sleep_until(started + 6s);
  EXPECT_EQ(status_of(watched), "none") << "a record said NOT recorded landed";
  receiver.release();
  h.reset();
}
