// The home of webhook event delivery: each webhook's events wait in a queue of their own and
// leave it in the order made, one in flight per webhook; the webhooks with events waiting take
// turns for the connection slots. Thread-safe. Its rules:
// - A queued event names its webhook; the row (enabled, events, URL, secret) is read when its
//   turn comes. Deleted, disabled or no longer subscribed: not sent, one line. Re-addressed: sent
//   to the new URL, signed with the new secret. A secret that cannot be decrypted: never sent
//   unsigned, recorded "failed". One attempt per event and webhook.
// - A producer's event is the home's from the moment it is queued, waits for its webhooks'
//   read, or is found to have no webhook (its `OwedEvent`, owed.h, is handed over then, under
//   `m_`); one the exit took as lost first is left to the close.
// - A read the database does not answer (away, shutting down, the connection lost, no
//   connection free) is no answer: the tenant's webhooks' list is read again after a pause on
//   the home's threads, the event and every later one of its tenant waiting in order, until the
//   database answers or the close takes them as lost. Likewise a row that cannot be read: the
//   webhook's event stays first in its queue and its turn comes again after a pause. The pauses
//   of every such wait are in away.h.
// - Each event has a place: the next value of the database's sequence as it read the tenant's
//   webhooks for it (one order for every process, which no step of a clock reverses), made
//   strictly increasing in the order the events are queued (under `m_`), and a time, the
//   database's clock in that read; no list read, no event queued. Every outcome written carries
//   its event's place (a mark its dropped event's, a close's record the last event it took from
//   that webhook, a refusal at the close its own) and changes the row only when no outcome of a
//   later place is there, so `last_status` follows the events' order whatever each clock says
//   and whatever the order the writes land in; "last triggered" is that event's time.
// - An outcome the database could not take because it was away is owed: the home keeps the one
//   of the greatest place per webhook and writes it again on its database threads after a
//   pause, until it is taken, and hands it to the close's writer. "Recorded as failed."
//   is logged only once the database took the record.
// - One sender thread drives every transfer (libcurl multi); a receiver that never answers holds
//   one connection slot until its timeout. The database steps (reading the row and its secret,
//   recording the outcome, the owed outcomes, keeping the close's connection open) run on
//   `db_threads` threads of the home, each webhook's in order.
// - An event's body is charged once, whatever its number of webhooks, from its queueing until
//   its last delivery ended (in flight included): against its tenant's share and the total, or,
//   larger than the share, whole in a room of its own beside them (room.h), so a large event in
//   flight leaves the others their room. An event with no room is logged with the bound that was
//   full and keeps its place as a mark that records "failed" when reached (consecutive marks
//   collapse).
// - close() takes every queued event and takes no more, and hands the close's writer (closing.h)
//   at once a "failed" for each webhook that lost events, with the owed outcomes, and the events
//   lost before their deliveries were queued (those the exit took from their commands and those
//   waiting for their webhooks' read), whose webhooks the writer reads on its own connection; a
//   delivery in flight near the deadline is recorded "failed" too and writes no outcome after.
//   Each taken event, each lost one, and each owed outcome no record of the close stands in for,
//   gets its line by the deadline (recorded, NOT recorded, or not known when its statement went
//   unanswered).
//
// Its mechanics, which a change must keep:
// - A delivery (or mark) is in one stage: queued (in its webhook's `queue`), flying (taken by
//   `pump` until it ended) or ended. `move` is the only code that changes the counters, from the
//   stages: `pending_` counts queued and flying, `flight_` and `tenant_flight_` flying, an
//   event's `held` its deliveries not ended; the event's charge in `room_` (room.h) is given
//   back when its last delivery ended. push: ended -> queued (a mark joining the mark before it
//   adds nothing); pump: queued -> flying; hold: flying -> queued; finish: flying -> ended;
//   close: each queued -> ended. An event waiting for its webhooks' read (`unread_`) has no
//   delivery yet and is counted by none of them.
// - The flags of a webhook (`Hook`): `busy` is set and cleared by `move` with the flying stage;
//   `paused` is set by hold and cleared by resume; `lost` is set by the close for a delivery still
//   in flight near its deadline, whose outcome `sent` then does not write; `told_away` is set
//   by hold and cleared by finish. A webhook is in `turns_` once while it has events queued and
//   is neither busy nor paused; one with nothing queued or flying leaves `hooks_`.
// - A delivery taken by pump ends through exactly one of: finish (the `Finish` guard of
//   `deliver`, on every return that sends nothing), hold (the database is away; the guard is
//   disarmed) or sent (once the transfer ended, or at once when no request could be made), which
//   calls finish. So no return path can leave a slot taken or give one back twice.
// - Lock order: `m_` may be held while taking `Jobs`' own lock (posting), a `Countdown`'s `m`
//   (a producer's countdown) or `Closing::m` (handing a record to the close); none of those is
//   held while taking `m_`. No database statement or transfer runs under `m_`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "codec/json.h"
#include "codec/json_text.h"
#include "db/app_db/mod.h"
#include "db/app_db/webhooks.h"
#include "keystore/keystore.h"
#include "db/pg/pool.h"
#include "webhooks/dispatch.h"
#include "webhooks/dispatcher.h"
#include "webhooks/jobs.h"
#include "webhooks/owed.h"
#include "webhooks/room.h"

namespace webhooks {

class Sender;

struct DeliveryLimits {
  std::size_t connections = 256;        // deliveries in flight, all tenants
  std::size_t tenant_connections = 64;  // deliveries in flight, one tenant
  std::size_t total_bytes = std::size_t{64} << 20;  // bytes of events queued or in flight, all tenants
  std::size_t tenant_bytes = std::size_t{4} << 20;  // bytes of events queued or in flight, one tenant
  std::size_t db_threads = 4;
};

// A producer waits for its own deliveries at most kProducerWait while at most kWaitingProducers
// wait and no event is queued; past them it answers at once.
inline constexpr int kWaitingProducers = 2;
inline constexpr std::chrono::seconds kProducerWait{30};
// Bytes charged for each delivery of an event beside its body.
inline constexpr std::size_t kQueuedDeliveryOverhead = 512;

class Deliveries {
 public:
  using Subscribers = db::app_db::webhooks::Subscribers;
  // What a producer announces: `event` of the tenant with its data record written as text, made
  // at `timestamp`.
  struct Announcement {
    std::string tenant_id;
    WebhookEvent event;
    codec::JsonText data;
    std::string timestamp;
    std::shared_ptr<OwedEvent> owed = nullptr;  // handed over as the home takes the event
    std::optional<Subscribers> subscribers;     // the producer's own read of the webhooks, if made
    // Set when the event is lost (why): each subscribed webhook gets a mark in its place instead.
    std::optional<std::string> lost = std::nullopt;
  };

  Deliveries(db::app_db::AppDatabase db, std::shared_ptr<keystore::Keystore> keys, WebhookDispatcher client = {},
             DeliveryLimits limits = {});
  // Closes (waiting for the records up to a few seconds) and stops its threads.
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Queues `event` (its data record, made at `timestamp`) for every enabled webhook of the
  // tenant that subscribes to it; logs "Triggering {n} webhook(s) for event: {name}" or "No
  // webhooks configured for event: {name}". Waits for the deliveries as kProducerWait says.
  void announce(const std::string& tenant_id, WebhookEvent event, const codec::Json& data,
                const std::string& timestamp);
  // The same with the data record already written; the body is made around its text in place.
  void announce(const std::string& tenant_id, WebhookEvent event, codec::JsonText data, const std::string& timestamp);
  void announce(Announcement a);
  // The tenant's webhooks and an event's place, read now for a producer that decides by them
  // what its event holds (and hands the read to announce()).
  db::pg::PgResult<Subscribers> subscribers(const std::string& tenant_id);
  // Takes the queued events out as the rules say, with `lost` (the events the exit took from
  // their commands: each enabled webhook of the tenant that subscribes reads "failed"); returns
  // once their records ended or `deadline` passed, then logs the events not recorded.
  void close(std::chrono::steady_clock::time_point deadline, std::vector<LostEvent> lost = {});

  // Deliveries and marks queued or in flight now.
  std::size_t pending() const;
  // Bytes charged now by the events queued or in flight.
  std::size_t waiting_bytes() const;
  // Webhooks whose outcome waits for the database to take it.
  std::size_t owed() const;
  // True once nothing is queued or in flight (owed outcomes aside), false when `deadline`
  // passes first.
  bool idle_by(std::chrono::steady_clock::time_point deadline) const;

  struct Countdown;
  struct Event;
  struct Entry;

 private:
  using Clock = std::chrono::steady_clock;
  struct Hook {
    std::string tenant_id;
    std::deque<Entry> queue;
    bool busy = false;    // a delivery in flight, from its row's read to its record
    bool paused = false;  // its first event waits for the database to answer
    bool lost = false;    // the close recorded it: its delivery in flight writes no outcome
    bool told_away = false;      // the database's absence was logged for it
    std::int64_t flight_place = 0, flight_at_us = 0;  // the place and time of the event in flight
  };
  struct Owed {
    std::int64_t place = 0, at_us = 0;
    std::string status, name;
  };
  // An event waiting for the read of its tenant's webhooks.
  struct Unread {
    std::uint64_t serial = 0;
    std::string tenant_id;
    WebhookEvent event;
    codec::JsonText data;
    std::string timestamp;
    std::optional<std::string> lost;
  };
  enum class Stage { ended, queued, flying };

  std::int64_t place_of(std::int64_t read_place);
  bool take(const Announcement& a);
  void wait_for_read(Announcement a, const std::string& why, bool behind);
  void read_waiting();
  void queue(Announcement a, const Subscribers& read, bool wait);
  void push(const std::string& webhook_id, const std::string& tenant_id, Entry entry);
  void move(Hook& h, const Entry& e, Stage from, Stage to);
  void pump();
  void deliver(const std::string& webhook_id, const Entry& entry);
  bool hold(const std::string& webhook_id, const Entry& entry, const std::string& why, std::chrono::milliseconds pause);
  void resume(const std::string& webhook_id);
  void sent(const std::string& webhook_id, const Entry& entry, const kv::Result<void>& outcome);
  void finish(const std::string& webhook_id, const Entry& entry);
  // Writes an outcome; owed when the database is away. Empty when taken, else why not.
  std::string write_outcome(const std::string& webhook_id, const std::string& name, std::int64_t place,
                            std::int64_t at_us, std::string_view status);
  void owe(const std::string& webhook_id, Owed owed);
  void retry_owed();
  void keep_closer();

  db::app_db::AppDatabase db_;                // the producers' reads
  db::app_db::AppDatabase own_;               // the home's steps
  std::shared_ptr<db::pg::Pool> closer_;      // the close's writer: one connection, opened ahead
  std::atomic<bool> closer_lost_{false};      // its connection could not be had at the last check
  std::shared_ptr<keystore::Keystore> keys_;
  WebhookDispatcher client_;
  DeliveryLimits limits_;

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::unordered_map<std::string, Hook> hooks_;
  std::deque<std::string> turns_;  // webhooks with events queued and none in flight, next first
  Room room_;
  std::unordered_map<std::string, std::size_t> tenant_flight_;
  std::size_t flight_ = 0, pending_ = 0;
  std::vector<std::shared_ptr<Countdown>> producers_;  // the producers waiting for their deliveries
  std::unordered_map<std::string, Owed> owed_;
  bool retrying_ = false;  // a retry of the owed outcomes is due
  std::chrono::milliseconds retry_pause_{0};
  std::int64_t last_place_ = 0;
  std::deque<Unread> unread_;  // oldest first
  std::unordered_map<std::string, std::size_t> unread_tenants_;  // events of each tenant in `unread_`
  std::uint64_t next_unread_ = 1;
  bool reading_ = false;  // a read of the waiting events is due
  bool closed_ = false;

  Jobs jobs_;  // the database threads
  std::unique_ptr<Sender> sender_;
};

}  // namespace webhooks
