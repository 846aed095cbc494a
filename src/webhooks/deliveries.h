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
//   connection free, stopped by the statement time-out or a lock) is no answer: the tenant's
//   webhooks' list is read again after a pause on the home's threads, the event and every later
//   one of its tenant waiting in order, until the database answers or the close takes them as
//   lost. Likewise a row that cannot be read: the webhook's event stays first in its queue and its
//   turn comes again after a pause. The pauses of every such wait are in away.h.
// - Each event has a stamp (`Stamp`): its place, the number the database's sequence issued as
//   the tenant's webhooks were read for it (one order for every process, which no step of a clock
//   reverses; the home makes up none), and its time, the database's clock in that read; no list
//   read, no event queued. A webhook's events leave in the order queued, which may differ from
//   their places' (an export reads its webhooks before its rows). Every outcome written carries
//   a place the sequence issued (a delivery's its event's, a mark the highest of the events it
//   stands for, a close's record the highest among the events it took from that webhook, a
//   refusal at the close its own) and changes the row only when no outcome of a higher place is
//   there, so `last_status` is the outcome of the event of the highest place whatever each clock
//   says and whatever order the deliveries end and the writes land in; "last triggered" is that
//   event's time.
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
//   flight leaves the others their room. An event waiting for its webhooks' read is charged
//   from then, for one delivery. A larger event with no room waits for it within the bounds of
//   the waiting events, its deliveries queued in their places, and enters it as it drains (a
//   tenant's in the order they came). An event with no room otherwise is logged with the bound
//   that was full and keeps its place as a mark that records "failed" when reached (consecutive
//   marks collapse).
// - close() takes every queued event and takes no more, and hands the close's writer (closing.h)
//   at once a "failed" for each webhook that lost events, with the owed outcomes, and the events
//   lost before their deliveries were queued (those the exit took from their commands and those
//   waiting for their webhooks' read), whose webhooks the writer reads on its own connection; a
//   delivery in flight answered by the close's send-by time hands its outcome to the writer, and
//   one unanswered then is recorded "failed" too with its line and writes no outcome after.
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
//   delivery yet and is counted by none of them, but its bytes are in `room_` (or wait) from
//   then. An event's bytes leave the room or the wait (`waiting_`) only through `release`: from
//   `move` once its last delivery ended, or for an event that gets none; `enter_room` then lets
//   the waiting events in. pump passes over a webhook whose first event still waits for room.
// - The flags of a webhook (`Hook`): `busy` is set and cleared by `move` with the flying stage;
//   `paused` is set by hold and cleared by resume; `lost` is set by the close for a delivery still
//   in flight near its deadline, whose outcome `sent` then does not write; `answered` is set by
//   sent and cleared by `move` with the flying stage; `told_away` is set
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
#include "webhooks/closing.h"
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
  std::size_t waiting_bytes = std::size_t{64} << 20;  // bytes of larger events waiting for room, all tenants
  std::size_t tenant_waiting_bytes = std::size_t{32} << 20;  // the same, one tenant
  std::size_t db_threads = 4;
};

// A producer waits for its own deliveries at most kProducerWait while at most kWaitingProducers
// wait, no event is queued and its event has room; past them it answers at once.
inline constexpr int kWaitingProducers = 2;
inline constexpr std::chrono::seconds kProducerWait{30};
// Bytes charged for each delivery of an event beside its body.
inline constexpr std::size_t kQueuedDeliveryOverhead = 512;

class Deliveries {
 public:
  using Subscribers = db::app_db::webhooks::Subscribers;
  using Stamp = db::app_db::webhooks::Stamp;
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
  // Deliveries and marks ever queued (a mark joining the one before it included): a count that
  // only rises, for tests that wait for an event to be queued.
  std::uint64_t queued() const;
  // Bytes charged now by the events queued or in flight.
  std::size_t waiting_bytes() const;
  // Webhooks whose outcome waits for the database to take it.
  std::size_t owed() const;
  // True once nothing is queued, in flight or waiting for its webhooks' read (owed outcomes
  // aside), false when `deadline` passes first.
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
    bool answered = false;  // its delivery in flight was answered: its outcome is being written
    bool told_away = false;      // the database's absence was logged for it
    Stamp flight;  // the event in flight
    Note flying;   // and what its lines name
  };
  struct Owed {
    Stamp stamp;
    std::string status, name;
  };
  // An event waiting for the read of its tenant's webhooks.
  struct Unread {
    std::uint64_t serial = 0;
    Announcement a;  // handed over already, its data in `event`'s body
    std::shared_ptr<Event> event;  // charged, or waiting for room; none when refused
    std::optional<std::string> refused;  // the bound that was full
  };
  enum class Stage { ended, queued, flying };

  bool take(const Announcement& a);
  void wait_for_read(Announcement a, const std::string& why, bool behind);
  void read_waiting();
  std::shared_ptr<Event> event_of(Announcement& a, std::size_t deliveries) const;
  std::optional<std::string_view> admit(const std::shared_ptr<Event>& ev);
  void release(Event& ev);
  void enter_room();
  void queue(Announcement a, const Subscribers& read, bool wait, std::shared_ptr<Event> made = nullptr,
             std::optional<std::string> refused = std::nullopt);
  void push(const std::string& webhook_id, const std::string& tenant_id, Entry entry);
  void move(Hook& h, const Entry& e, Stage from, Stage to);
  void pump();
  void deliver(const std::string& webhook_id, const Entry& entry);
  bool hold(const std::string& webhook_id, const Entry& entry, const std::string& why, std::chrono::milliseconds pause);
  void resume(const std::string& webhook_id);
  void sent(const std::string& webhook_id, const Entry& entry, const kv::Result<void>& outcome);
  void finish(const std::string& webhook_id, const Entry& entry);
  // Writes an outcome; owed when the database is away. Empty when taken, else why not.
  std::string write_outcome(const std::string& webhook_id, const std::string& name, Stamp stamp,
                            std::string_view status);
  void owe(const std::string& webhook_id, Owed owed);
  void settle_owed(const std::string& webhook_id, std::int64_t place);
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
  std::deque<std::shared_ptr<Event>> waiting_;  // larger events waiting for the room, oldest first
  std::unordered_map<std::string, std::size_t> tenant_flight_;
  std::size_t flight_ = 0, pending_ = 0;
  std::uint64_t queued_ = 0;  // pushes so far
  std::vector<std::shared_ptr<Countdown>> producers_;  // the producers waiting for their deliveries
  std::unordered_map<std::string, Owed> owed_;
  bool retrying_ = false;  // a retry of the owed outcomes is due
  std::chrono::milliseconds retry_pause_{0};
  std::deque<Unread> unread_;  // oldest first
  std::unordered_map<std::string, std::size_t> unread_tenants_;  // events of each tenant in `unread_`
  std::uint64_t next_unread_ = 1;
  bool reading_ = false;  // a read of the waiting events is due
  bool closed_ = false;
  std::shared_ptr<Closing> closing_;  // during the close: takes the outcomes of the deliveries answered

  Jobs jobs_;  // the database threads
  std::unique_ptr<Sender> sender_;
};

}  // namespace webhooks
