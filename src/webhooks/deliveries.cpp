#include "webhooks/deliveries.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "db/app_db/webhooks.h"
#include "records/webhooks.h"
#include "webhooks/post.h"
#include "webhooks/sender.h"

namespace webhooks {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kShareFull = "its tenant's share of the delivery queue is full";
constexpr std::string_view kAllFull = "the delivery queue is full";
constexpr std::string_view kStopping = "the application is stopping";
constexpr std::string_view kStopped = "the application stopped before it was sent";
constexpr std::string_view kOutOfTime = "the time to record it ran out";
constexpr std::string_view kGone = "the webhook no longer exists";
// The close sends its last records this long before its deadline at the latest.
constexpr auto kSendMargin = std::chrono::milliseconds(250);

template <class... Args>
void out_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
  std::fflush(stdout);
}

template <class... Args>
void err_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(f, std::forward<Args>(args)...));
}

// Runs a step whose failures are logged, never thrown.
template <class F>
void logging_failures(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    err_line("Webhook dispatch failed: {}", e.what());
  } catch (...) {
    err_line("Webhook dispatch failed: unexpected error");
  }
}

bool subscribes(const records::Webhook& w, std::string_view event) {
  return std::find(w.events.begin(), w.events.end(), event) != w.events.end();
}

// Writes the outcome on the webhook's row; an error when the database did not take it.
kv::Result<void> write_status(const db::app_db::AppDatabase& db, const std::string& webhook_id,
                              std::string_view status) {
  try {
    if (!db.pool) return kv::fail("no application database");
    auto changed = db::app_db::webhooks::update_webhook_status(*db.pool, webhook_id, status);
    if (!changed) return kv::fail(changed.error().text());
    if (*changed == 0) return kv::fail(std::string(kGone));
    return {};
  } catch (const std::exception& e) {
    return kv::fail(e.what());
  }
}

void record_status(const db::app_db::AppDatabase& db, const std::string& webhook_id, std::string_view status) {
  if (auto r = write_status(db, webhook_id, status); !r) err_line("Failed to update webhook status: {}", r.error().text);
}

// What the lines about one delivery name (never its secret).
struct Note {
  std::string tenant_id, event, webhook_id, webhook_name;
};

std::string not_sent(const Note& n, std::string_view reason) {
  return fmt::format("[webhook dispatch] Event {} of tenant {} not sent to webhook {} ({}): {}", n.event, n.tenant_id,
                     n.webhook_id, n.webhook_name, reason);
}

void log_not_recorded(const Note& n, std::string_view reason, std::string_view why) {
  err_line("{}. NOT recorded as failed: {}", not_sent(n, reason), why);
}

void log_not_sent(const Note& n, std::string_view reason, const kv::Result<void>& recorded) {
  if (recorded)
    err_line("{}. Recorded as failed.", not_sent(n, reason));
  else
    log_not_recorded(n, reason, recorded.error().text);
}

}  // namespace

struct Deliveries::Countdown {
  explicit Countdown(std::size_t n) : left(n) {}
  void one() {
    std::lock_guard lock(m);
    if (left > 0 && --left == 0) cv.notify_all();
  }
  void end() {
    std::lock_guard lock(m);
    left = 0;
    cv.notify_all();
  }
  void wait_for(std::chrono::milliseconds most) {
    std::unique_lock lock(m);
    cv.wait_for(lock, most, [this] { return left == 0; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t left;
};

// One event, shared by its deliveries: its body and the bytes charged while any of them waits.
struct Deliveries::Event {
  std::shared_ptr<const std::string> body;
  std::string tenant_id;
  std::size_t charge = 0;
  std::size_t waiting = 0;
};

// A queued delivery, or a mark (no event) that records "failed" when reached.
struct Deliveries::Entry {
  std::shared_ptr<Event> event;
  Note note;
  std::optional<std::string> mark;  // why the marked event was not queued
  std::shared_ptr<Countdown> done;
};

Deliveries::Deliveries(db::app_db::AppDatabase db, std::shared_ptr<keystore::Keystore> keys, WebhookDispatcher client,
                       DeliveryLimits limits)
    : db_(std::move(db)), keys_(std::move(keys)), client_(client), limits_(limits) {
  // The home's steps and the close's writer have connections of their own: rows held by other
  // sessions hold only them, never the commands' pool nor the close.
  if (db_.pool) own_.pool = db_.pool->sibling({.max_connections = 2 * std::max<std::size_t>(limits_.db_threads, 1) + 2});
  limits_.connections = std::max<std::size_t>(limits_.connections, 1);
  limits_.tenant_connections = std::max<std::size_t>(limits_.tenant_connections, 1);
  limits_.tenant_bytes = std::min(limits_.tenant_bytes, limits_.total_bytes);
  sender_ = std::make_unique<Sender>();
  for (std::size_t i = 0; i < std::max<std::size_t>(limits_.db_threads, 1); ++i) workers_.emplace_back([this] { work(); });
}

Deliveries::~Deliveries() {
  close(Clock::now() + std::chrono::seconds(3));
  {
    // The producers still waiting stop waiting and leave.
    std::unique_lock lock(m_);
    for (auto& done : producers_) done->end();
    changed_.wait(lock, [this] { return producers_.empty(); });
  }
  {
    std::lock_guard lock(jobs_m_);
    stopping_ = true;
    jobs_.clear();
  }
  jobs_cv_.notify_all();
  for (auto& t : workers_) t.join();
  sender_.reset();  // its late outcomes find the workers stopped
}

void Deliveries::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_m_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

void Deliveries::work() {
  std::unique_lock lock(jobs_m_);
  for (;;) {
    jobs_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    logging_failures(job);
    job = nullptr;
    lock.lock();
  }
}

void Deliveries::announce(const std::string& tenant_id, WebhookEvent event, const codec::Json& data,
                          const std::string& timestamp) {
  logging_failures([&] {
    if (!db_.pool) return err_line("Failed to get webhooks: no application database");
    auto list = db::app_db::webhooks::get_webhooks(*db_.pool, tenant_id);
    if (!list) return err_line("Failed to get webhooks: {}", list.error().text());
    if (auto key = keys_->get_or_create_tenant_key(tenant_id); !key)
      return err_line("Failed to get encryption key: {}", key.error().text());
    const std::string name(event_name(event));
    std::vector<const records::Webhook*> kept;
    for (const auto& w : *list)
      if (w.enabled && subscribes(w, name)) kept.push_back(&w);
    if (kept.empty()) return out_line("No webhooks configured for event: {}", name);
    out_line("Triggering {} webhook(s) for event: {}", kept.size(), name);

    auto ev = std::make_shared<Event>();
    ev->body = std::make_shared<const std::string>(codec::dump(records::webhook_payload(name, timestamp, tenant_id, data)));
    ev->tenant_id = tenant_id;
    const std::size_t bytes = ev->body->size() + kQueuedDeliveryOverhead * kept.size();
    std::shared_ptr<Countdown> done;
    std::vector<Note> stopped;
    {
      std::lock_guard lock(m_);
      if (static_cast<int>(producers_.size()) < kWaitingProducers && bytes_ == 0 && !closed_) {
        done = std::make_shared<Countdown>(kept.size());
        producers_.push_back(done);
      }
      // The event's room: an oversized one only into an empty share, charged as the share.
      std::optional<std::string_view> refused;
      std::size_t& share = tenant_bytes_[tenant_id];
      std::size_t charge = bytes;
      if (closed_)
        refused = kStopping;
      else if (bytes > limits_.tenant_bytes && share == 0)
        charge = limits_.tenant_bytes;
      else if (bytes > limits_.tenant_bytes - std::min(share, limits_.tenant_bytes))
        refused = kShareFull;
      if (!refused && charge > limits_.total_bytes - bytes_) refused = kAllFull;
      if (!refused) {
        share += charge;
        bytes_ += charge;
        ev->charge = charge;
        ev->waiting = kept.size();
      } else if (share == 0) {
        tenant_bytes_.erase(tenant_id);
      }
      for (const records::Webhook* w : kept) {
        Note note{tenant_id, name, w->id, w->name};
        if (refused == kStopping) {
          stopped.push_back(std::move(note));
          if (done) done->one();
          continue;
        }
        if (!refused) {
          push(w->id, tenant_id, Entry{ev, std::move(note), std::nullopt, done});
          continue;
        }
        err_line("{}; the webhook reads failed once the events queued before it are sent.", not_sent(note, *refused));
        if (done) done->one();
        push(w->id, tenant_id, Entry{nullptr, std::move(note), std::string(*refused), nullptr});
      }
      pump();
    }
    for (const auto& note : stopped) log_not_sent(note, kStopping, write_status(db_, note.webhook_id, "failed"));
    if (!done) return;
    struct Leave {
      Deliveries* self;
      const std::shared_ptr<Countdown>& done;
      ~Leave() {
        {
          std::lock_guard lock(self->m_);
          std::erase(self->producers_, done);
        }
        self->changed_.notify_all();
      }
    } leave{this, done};
    done->wait_for(kProducerWait);
  });
}

void Deliveries::push(const std::string& webhook_id, const std::string& tenant_id, Entry entry) {
  auto [it, added] = hooks_.try_emplace(webhook_id);
  Hook& h = it->second;
  if (added) h.tenant_id = tenant_id;
  // A mark right behind another joins it.
  if (entry.mark && !h.queue.empty() && h.queue.back().mark) return;
  if (h.queue.empty() && !h.busy) turns_.push_back(webhook_id);
  h.queue.push_back(std::move(entry));
  ++pending_;
}

void Deliveries::release(Event& event) {
  if (event.waiting == 0 || --event.waiting > 0) return;
  bytes_ -= event.charge;
  auto share = tenant_bytes_.find(event.tenant_id);
  if (share != tenant_bytes_.end() && (share->second -= event.charge) == 0) tenant_bytes_.erase(share);
}

// Under the lock: each webhook in turn whose tenant has a slot free starts its oldest event.
void Deliveries::pump() {
  for (auto it = turns_.begin(); it != turns_.end() && flight_ < limits_.connections;) {
    Hook& h = hooks_.at(*it);
    if (tenant_flight_[h.tenant_id] >= limits_.tenant_connections) {
      ++it;
      continue;
    }
    std::string id = std::move(*it);
    it = turns_.erase(it);
    Entry entry = std::move(h.queue.front());
    h.queue.pop_front();
    h.busy = true;
    ++flight_;
    ++tenant_flight_[h.tenant_id];
    if (entry.event) release(*entry.event);
    post([this, id = std::move(id), entry = std::move(entry)] { deliver(id, entry); });
  }
}

// On a database thread: the row as it stands now decides where the event goes.
void Deliveries::deliver(const std::string& webhook_id, const Entry& e) {
  struct Finish {
    Deliveries* self;
    const std::string& id;
    const Entry& e;
    bool armed = true;
    ~Finish() {
      if (armed) self->finish(id, e);
    }
  } finish{this, webhook_id, e};
  if (e.mark) return log_not_sent(e.note, *e.mark, write_status(own_, webhook_id, "failed"));
  auto failed = [&](std::string_view name, const std::string& why) {
    record_status(own_, webhook_id, "failed");
    err_line("Webhook {} failed: {}", name, why);
  };
  if (!own_.pool) return failed(e.note.webhook_name, "no application database");
  auto row = db::app_db::webhooks::get_webhook(*own_.pool, webhook_id, e.note.tenant_id);
  if (!row) return failed(e.note.webhook_name, "could not read the webhook: " + row.error().text());
  if (!*row) return err_line("{}.", not_sent(e.note, "the webhook was deleted"));
  const records::Webhook& w = **row;
  if (!w.enabled) return err_line("{}.", not_sent(e.note, "the webhook is disabled"));
  if (!subscribes(w, e.note.event)) return err_line("{}.", not_sent(e.note, "the webhook no longer subscribes to it"));
  auto key = keys_->get_or_create_tenant_key(e.note.tenant_id);
  if (!key) return failed(w.name, "could not get the encryption key: " + key.error().text());
  auto secret = crypto::decrypt_stored_value(w.secret, *key);
  if (!secret) {
    // Never sent unsigned: a receiver that checks signatures would only see a forgery.
    err_line("[webhook dispatch] Could not decrypt secret for webhook {} ({}): {}. Not sent.", w.id, w.name,
             secret.error().text());
    return failed(w.name, "the secret could not be decrypted on this device");
  }
  auto request = Post::make(client_, w.url, e.event->body, *secret);
  finish.armed = false;
  if (!request) return sent(webhook_id, e, std::unexpected(request.error()));
  Entry named = e;
  named.note.webhook_name = w.name;
  sender_->send(std::move(*request), [this, webhook_id, named](kv::Result<void> outcome) {
    post([this, webhook_id, named, outcome = std::move(outcome)] { sent(webhook_id, named, outcome); });
  });
}

void Deliveries::sent(const std::string& webhook_id, const Entry& e, const kv::Result<void>& outcome) {
  bool lost = false;
  {
    std::lock_guard lock(m_);
    auto it = hooks_.find(webhook_id);
    lost = it != hooks_.end() && it->second.lost;
    if (it != hooks_.end() && !lost) it->second.recording = true;
  }
  logging_failures([&] {
    if (!lost) record_status(own_, webhook_id, outcome ? "success" : "failed");
    if (outcome)
      out_line("Webhook {} triggered successfully", e.note.webhook_name);
    else
      err_line("Webhook {} failed: {}", e.note.webhook_name, outcome.error().text);
  });
  finish(webhook_id, e);
}

void Deliveries::finish(const std::string& webhook_id, const Entry& e) {
  {
    std::lock_guard lock(m_);
    auto it = hooks_.find(webhook_id);
    if (it != hooks_.end()) {
      Hook& h = it->second;
      h.busy = false;
      h.recording = false;
      --flight_;
      auto tenant = tenant_flight_.find(h.tenant_id);
      if (tenant != tenant_flight_.end() && --tenant->second == 0) tenant_flight_.erase(tenant);
      if (!h.queue.empty())
        turns_.push_back(webhook_id);
      else
        hooks_.erase(it);
    }
    --pending_;
    pump();
  }
  changed_.notify_all();
  if (e.done) e.done->one();
}

namespace {

// The events a close took and their lines, shared with the one thread that writes their
// records in the order the close hands them over; it may outlive the close and the home.
struct Closing {
  struct Taken {
    Note note;
    std::string reason;
    bool told = false;  // its line was written
  };
  db::app_db::AppDatabase db;
  std::vector<Taken> taken;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<std::string>> batches;  // webhooks to record, in the order handed over
  bool last = false;                             // no batch comes after those queued
  int writing = 0;                               // writers not yet ended

  // Tells the events taken from the webhooks of `ids`: recorded when in `recorded`, else not,
  // for the reason in `refused`, or `error` when given.
  void tell(const std::vector<std::string>& ids, const std::set<std::string>& recorded,
            const std::map<std::string, std::string>& refused, const std::string& error) {
    std::lock_guard lock(m);
    for (auto& t : taken) {
      const std::string& id = t.note.webhook_id;
      if (t.told || std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      if (recorded.contains(id)) {
        t.told = true;
        log_not_sent(t.note, t.reason, {});
      } else if (auto why = refused.find(id); why != refused.end()) {
        t.told = true;
        log_not_recorded(t.note, t.reason, why->second);
      } else if (!error.empty()) {
        t.told = true;
        log_not_recorded(t.note, t.reason, error);
      }
    }
  }

  // Records `ids` "failed" in one statement (skipping the rows another transaction holds when
  // `skip_locked`); when the statement fails for several, each on its own. Those written go to
  // `recorded`, those refused to `refused`; the rest were held.
  void record(const std::vector<std::string>& ids, bool skip_locked, std::set<std::string>& recorded,
              std::map<std::string, std::string>& refused) {
    if (ids.empty()) return;
    auto written = db::app_db::webhooks::record_failed_deliveries(*db.pool, ids, skip_locked);
    if (written) {
      recorded.insert(written->begin(), written->end());
      if (!skip_locked)
        for (const auto& id : ids)
          if (!recorded.contains(id)) refused[id] = std::string(kGone);
    } else if (ids.size() == 1) {
      refused[ids.front()] = written.error().text();
    } else {
      // One refused row must not cost the others their record.
      for (const auto& id : ids) record({id}, skip_locked, recorded, refused);
    }
  }

  // Each batch's free rows are recorded at once and its held ones kept; once the last batch is
  // in, every held row is recorded in one statement, which waits behind the writes sent before.
  void write() {
    std::vector<std::string> held;
    std::set<std::string> recorded;
    std::map<std::string, std::string> refused;
    std::string error;
    try {
      if (!db.pool) throw std::runtime_error("no application database");
      for (;;) {
        std::vector<std::string> ids;
        bool final = false;
        {
          std::unique_lock lock(m);
          cv.wait(lock, [this] { return !batches.empty() || last; });
          if (!batches.empty()) {
            ids = std::move(batches.front());
            batches.pop_front();
          }
          final = batches.empty() && last;
        }
        record(ids, true, recorded, refused);
        tell(ids, recorded, refused, "");
        for (const auto& id : ids)
          if (!recorded.contains(id) && !refused.contains(id)) held.push_back(id);
        if (!final) continue;
        record(held, false, recorded, refused);
        tell(held, recorded, refused, std::string(kGone));
        break;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    ended(error);
  }

  // A webhook whose own outcome is being written when the close records it: a statement of its
  // own, which waits behind that write on the row, so that "failed" lands last.
  void write_behind(const std::string& id) {
    std::set<std::string> recorded;
    std::map<std::string, std::string> refused;
    std::string error;
    try {
      if (!db.pool) throw std::runtime_error("no application database");
      record({id}, false, recorded, refused);
      tell({id}, recorded, refused, std::string(kGone));
    } catch (const std::exception& e) {
      error = e.what();
    }
    ended(error);
  }

  void ended(const std::string& error) {
    std::lock_guard lock(m);
    if (!error.empty())
      for (auto& t : taken)
        if (!t.told) {
          t.told = true;
          log_not_recorded(t.note, t.reason, error);
        }
    --writing;
    cv.notify_all();
  }

  void hand_over(std::vector<std::string> ids, bool final = false) {
    {
      std::lock_guard lock(m);
      if (!ids.empty()) batches.push_back(std::move(ids));
      last = last || final;
    }
    cv.notify_all();
  }
};

// Counts a writer in and starts `write` on a thread of its own, which the close leaves behind
// at its deadline; false when no thread can be had (the caller then runs it itself).
bool apart(const std::shared_ptr<Closing>& closing, const std::function<void()>& write) {
  {
    std::lock_guard lock(closing->m);
    ++closing->writing;
  }
  try {
    std::thread(write).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void Deliveries::close(Clock::time_point deadline) {
  auto closing = std::make_shared<Closing>();
  closing->db = own_;
  // Webhooks that lost events without a delivery in flight, with one, and all in flight.
  std::vector<std::string> idle, busy, flying;
  std::vector<std::shared_ptr<Countdown>> dones;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    for (auto it = hooks_.begin(); it != hooks_.end();) {
      Hook& h = it->second;
      if (h.busy) flying.push_back(it->first);
      if (!h.queue.empty()) {
        h.lost = true;
        (h.busy ? busy : idle).push_back(it->first);
        for (auto& e : h.queue) {
          closing->taken.push_back({e.note, e.mark ? *e.mark : std::string(kStopped)});
          if (e.event) release(*e.event);
          if (e.done) dones.push_back(e.done);
          --pending_;
        }
        h.queue.clear();
      }
      it = h.busy ? std::next(it) : hooks_.erase(it);
    }
    turns_.clear();
  }
  changed_.notify_all();
  for (auto& done : dones) done->one();
  if (closing->taken.empty() && flying.empty()) return;
  closing->hand_over(std::move(idle));
  const bool writer_apart = apart(closing, [closing] { closing->write(); });

  // A webhook with a delivery in flight is recorded as soon as that delivery ended; those still
  // in flight near the deadline all at once then, and their deliveries write no outcome.
  const auto now = Clock::now();
  const auto send_by =
      deadline - std::min<Clock::duration>(kSendMargin, deadline > now ? (deadline - now) / 2 : Clock::duration{});
  while (!flying.empty()) {
    std::vector<std::string> ended, behind;
    bool late = false;
    {
      std::unique_lock lock(m_);
      auto in_flight = [this](const std::string& id) {
        auto it = hooks_.find(id);
        return it != hooks_.end() && it->second.busy;
      };
      late = !changed_.wait_until(lock, send_by, [&] { return !std::all_of(flying.begin(), flying.end(), in_flight); });
      for (auto it = flying.begin(); it != flying.end();) {
        if (late || !in_flight(*it)) {
          const bool lost = std::find(busy.begin(), busy.end(), *it) != busy.end();
          auto h = hooks_.find(*it);
          if (h != hooks_.end()) h->second.lost = true;
          // One that lost nothing needs a record only when its own outcome will not come.
          if (lost || late) (h != hooks_.end() && h->second.recording ? behind : ended).push_back(*it);
          it = flying.erase(it);
        } else {
          ++it;
        }
      }
    }
    closing->hand_over(std::move(ended));
    for (auto& id : behind) {
      auto write = [closing, id] { closing->write_behind(id); };
      if (!apart(closing, write)) write();
    }
  }
  closing->hand_over({}, true);
  if (!writer_apart) closing->write();

  std::unique_lock lock(closing->m);
  closing->cv.wait_until(lock, deadline, [&] { return closing->writing == 0; });
  for (auto& t : closing->taken) {
    if (t.told) continue;
    t.told = true;
    log_not_recorded(t.note, t.reason, kOutOfTime);
  }
}

std::size_t Deliveries::pending() const {
  std::lock_guard lock(m_);
  return pending_;
}

std::size_t Deliveries::waiting_bytes() const {
  std::lock_guard lock(m_);
  return bytes_;
}

bool Deliveries::idle_by(Clock::time_point deadline) const {
  std::unique_lock lock(m_);
  return changed_.wait_until(lock, deadline, [this] { return pending_ == 0; });
}

}  // namespace webhooks
