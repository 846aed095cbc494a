// The home of webhook event delivery: each webhook's events wait in a queue of their own and
// leave it in the order made, one in flight per webhook; the webhooks with events waiting take
// turns for the connection slots. Thread-safe. Its rules:
// - A queued event names its webhook; the row (enabled, events, URL, secret) is read when its
//   turn comes. Deleted, disabled or no longer subscribed: not sent, one line. Re-addressed: sent
//   to the new URL, signed with the new secret. A secret that cannot be decrypted: never sent
//   unsigned, recorded "failed". One attempt per event and webhook.
// - One sender thread drives every transfer (libcurl multi); a receiver that never answers holds
//   one connection slot until its timeout. The database steps (reading the row and its secret,
//   recording the outcome) run on `db_threads` threads of the home, each webhook's in order.
// - An event's body is counted once, whatever its number of webhooks, against its tenant's share
//   and the total while any of its deliveries waits. An event larger than the share is taken when
//   nothing of its tenant waits, charged as the share. An event with no room is logged with the
//   bound that was full and keeps its place as a mark that records "failed" when reached
//   (consecutive marks collapse).
// - close() takes every queued event and takes no more. A webhook that lost events, or whose
//   delivery is still in flight near the deadline, is recorded "failed" once its delivery in
//   flight ended or the deadline nearly passed, all such webhooks in one statement sent before
//   the deadline; a delivery ending after that writes no outcome. Each taken event gets its line
//   by the deadline: "Recorded as failed." only once the database took it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "codec/json.h"
#include "db/app_db/mod.h"
#include "keystore/keystore.h"
#include "webhooks/dispatch.h"
#include "webhooks/dispatcher.h"

namespace webhooks {

class Sender;

struct DeliveryLimits {
  std::size_t connections = 256;        // deliveries in flight, all tenants
  std::size_t tenant_connections = 64;  // deliveries in flight, one tenant
  std::size_t total_bytes = std::size_t{64} << 20;  // bytes of waiting events, all tenants
  std::size_t tenant_bytes = std::size_t{4} << 20;  // bytes of waiting events, one tenant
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
  // Takes the queued events out as the rules say; returns once their records ended or
  // `deadline` passed, then logs the events not recorded.
  void close(std::chrono::steady_clock::time_point deadline);

  // Deliveries and marks queued or in flight now.
  std::size_t pending() const;
  // Bytes charged by the waiting events now.
  std::size_t waiting_bytes() const;
  // True once nothing is queued or in flight, false when `deadline` passes first.
  bool idle_by(std::chrono::steady_clock::time_point deadline) const;

  struct Countdown;
  struct Event;
  struct Entry;

 private:
  struct Hook {
    std::string tenant_id;
    std::deque<Entry> queue;
    bool busy = false;  // a delivery in flight, from its row's read to its record
    bool lost = false;  // the close recorded it: its delivery in flight writes no outcome
    bool recording = false;  // its delivery's outcome is being written
  };

  void push(const std::string& webhook_id, const std::string& tenant_id, Entry entry);
  void pump();
  void start(std::string webhook_id, Entry entry);
  void deliver(const std::string& webhook_id, const Entry& entry);
  void sent(const std::string& webhook_id, const Entry& entry, const kv::Result<void>& outcome);
  void finish(const std::string& webhook_id, const Entry& entry);
  void release(Event& event);
  void post(std::function<void()> job);
  void work();

  db::app_db::AppDatabase db_;   // the producers' reads
  db::app_db::AppDatabase own_;  // the home's steps and the close
  std::shared_ptr<keystore::Keystore> keys_;
  WebhookDispatcher client_;
  DeliveryLimits limits_;

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::unordered_map<std::string, Hook> hooks_;
  std::deque<std::string> turns_;  // webhooks with events queued and none in flight, next first
  std::unordered_map<std::string, std::size_t> tenant_bytes_, tenant_flight_;
  std::size_t bytes_ = 0, flight_ = 0, pending_ = 0;
  std::vector<std::shared_ptr<Countdown>> producers_;  // the producers waiting for their deliveries
  bool closed_ = false;

  std::mutex jobs_m_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::unique_ptr<Sender> sender_;
};

}  // namespace webhooks
