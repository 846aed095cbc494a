#include "webhooks/deliveries.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "db/app_db/webhooks.h"
#include "records/webhooks.h"
#include "webhooks/away.h"
#include "webhooks/closing.h"
#include "webhooks/post.h"
#include "webhooks/sender.h"

namespace webhooks {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopping = "the application is stopping";
constexpr std::string_view kStopped = "the application stopped before it was sent";
// Why the close records an event lost: its command still ran, or its webhooks' read waited.
constexpr std::string_view kLostAtExit = "the application stopped while the command that makes it ran";
constexpr std::string_view kUnread = "the application stopped before the database answered the read of its webhooks";
// The close sends its last records this long before its deadline at the latest.
constexpr auto kSendMargin = std::chrono::milliseconds(250);
// The close's connection is checked (and reopened when lost) this often.
constexpr auto kKeepCloser = std::chrono::seconds(5);
constexpr auto kLongLived = std::chrono::hours(24 * 365);

template <class... Args>
void out_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
  std::fflush(stdout);
}

template <class... Args>
void err_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(f, std::forward<Args>(args)...));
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

// One event, shared by its deliveries: its body and the bytes charged until the last of them ended.
struct Deliveries::Event {
  std::shared_ptr<const std::string> body;
  std::string tenant_id;
  std::size_t charge = 0;
  std::size_t held = 0;  // its deliveries queued or in flight
};

// A queued delivery, or a mark (no event) that records "failed" when reached.
struct Deliveries::Entry {
  std::shared_ptr<Event> event;
  Note note;
  std::optional<std::string> mark;  // why the marked event was not queued
  std::shared_ptr<Countdown> done;
  std::int64_t place = 0;  // its event's (a mark's: the last event it stands for)
  std::int64_t at_us = 0;  // its event's time on the database's clock
};

Deliveries::Deliveries(db::app_db::AppDatabase db, std::shared_ptr<keystore::Keystore> keys, WebhookDispatcher client,
                       DeliveryLimits limits)
    : db_(std::move(db)),
      keys_(std::move(keys)),
      client_(client),
      limits_(limits),
      room_(limits.total_bytes, limits.tenant_bytes),
      jobs_(limits.db_threads) {
  // The home's steps and the close's writer have connections of their own: rows held by other
  // sessions hold only them, never the commands' pool; the close's is never one the steps hold.
  if (db_.pool) {
    own_.pool = db_.pool->sibling({.max_connections = 2 * std::max<std::size_t>(limits_.db_threads, 1) + 2});
    closer_ = db_.pool->sibling({.max_connections = 1, .idle_timeout = kLongLived, .max_lifetime = kLongLived});
  }
  limits_.connections = std::max<std::size_t>(limits_.connections, 1);
  limits_.tenant_connections = std::max<std::size_t>(limits_.tenant_connections, 1);
  limits_.tenant_bytes = std::min(limits_.tenant_bytes, limits_.total_bytes);
  sender_ = std::make_unique<Sender>();
  if (closer_) jobs_.post([this] { keep_closer(); });
}

Deliveries::~Deliveries() {
  close(Clock::now() + std::chrono::seconds(3));
  {
    // The producers still waiting stop waiting and leave.
    std::unique_lock lock(m_);
    for (auto& done : producers_) done->end();
    changed_.wait(lock, [this] { return producers_.empty(); });
  }
  jobs_.stop();
  sender_.reset();  // its late outcomes find the workers stopped
}

// Opens the close's connection, or checks it and opens it again when it was lost.
void Deliveries::keep_closer() {
  // Told once each time it is lost.
  if (auto conn = closer_->acquire(); !conn) {
    if (!closer_lost_.exchange(true)) err_line("Webhook close connection unavailable: {}", conn.error().text());
  } else {
    closer_lost_ = false;
  }
  jobs_.post_at(Clock::now() + kKeepCloser, [this] { keep_closer(); });
}

std::int64_t Deliveries::place_of(std::int64_t read_place) {
  last_place_ = std::max(read_place, last_place_ + 1);
  return last_place_;
}

std::string Deliveries::write_outcome(const std::string& webhook_id, const std::string& name, std::int64_t place,
                                      std::int64_t at_us, std::string_view status) {
  try {
    if (!own_.pool) return "no application database";
    auto taken = db::app_db::webhooks::update_webhook_status(*own_.pool, webhook_id, status, place, at_us);
    if (!taken) {
      if (away::met(taken.error())) owe(webhook_id, {place, at_us, std::string(status), name});
      return taken.error().text();
    }
    {
      // An earlier outcome owed for it is behind this one now.
      std::lock_guard lock(m_);
      if (auto it = owed_.find(webhook_id); it != owed_.end() && it->second.place <= place) owed_.erase(it);
    }
    if (!*taken) return std::string(kGone);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

void Deliveries::owe(const std::string& webhook_id, Owed owed) {
  bool schedule = false;
  {
    std::lock_guard lock(m_);
    auto [it, added] = owed_.try_emplace(webhook_id, owed);
    if (!added && it->second.place < owed.place) it->second = std::move(owed);
    if (!retrying_) {
      retrying_ = true;
      schedule = true;
      retry_pause_ = away::kOwedOutcomes.first;
    }
  }
  if (schedule) jobs_.post_at(Clock::now() + away::kOwedOutcomes.first, [this] { retry_owed(); });
}

// One pass over the owed outcomes, stopped by the first the database is still away for.
void Deliveries::retry_owed() {
  std::vector<std::pair<std::string, Owed>> list;
  std::chrono::milliseconds paused{};
  {
    std::lock_guard lock(m_);
    list.assign(owed_.begin(), owed_.end());
    paused = retry_pause_;
  }
  std::optional<std::chrono::milliseconds> again;  // the database is still away: the next pause
  for (const auto& [id, o] : list) {
    if (!own_.pool) break;
    auto taken = db::app_db::webhooks::update_webhook_status(*own_.pool, id, o.status, o.place, o.at_us);
    if (!taken && (again = away::again_after(taken.error(), away::kOwedOutcomes, paused))) break;
    {
      std::lock_guard lock(m_);
      if (auto it = owed_.find(id); it != owed_.end() && it->second.place <= o.place) owed_.erase(it);
    }
    if (!taken)
      err_line("Failed to update webhook status: {}", taken.error().text());
    else if (*taken)
      err_line("[webhook dispatch] Webhook {} ({}) recorded as {} once the database answered.", id, o.name, o.status);
  }
  Clock::duration pause{};
  {
    std::lock_guard lock(m_);
    if (owed_.empty()) {
      retrying_ = false;
      return;
    }
    retry_pause_ = again.value_or(away::kOwedOutcomes.first);
    pause = retry_pause_;
  }
  jobs_.post_at(Clock::now() + pause, [this] { retry_owed(); });
}

void Deliveries::announce(const std::string& tenant_id, WebhookEvent event, const codec::Json& data,
                          const std::string& timestamp) {
  announce({tenant_id, event, codec::JsonText{codec::dump(data)}, timestamp});
}

void Deliveries::announce(const std::string& tenant_id, WebhookEvent event, codec::JsonText data,
                          const std::string& timestamp) {
  announce({tenant_id, event, std::move(data), timestamp});
}

db::pg::PgResult<db::app_db::webhooks::Subscribers> Deliveries::subscribers(const std::string& tenant_id) {
  if (!db_.pool) return std::unexpected(db::pg::PgError{"no application database", {}});
  return db::app_db::webhooks::read_subscribers(*db_.pool, tenant_id);
}

// Under `m_`: the home takes the producer's event; false when the exit took it as lost first.
bool Deliveries::take(const Announcement& a) { return !a.owed || OwedEvents::process().hand(*a.owed); }

void Deliveries::announce(Announcement a) {
  logging_failures([&] {
    auto settle = [&] {
      if (a.owed) OwedEvents::process().drop(a.owed);
    };
    if (!db_.pool) {
      settle();
      return err_line("Failed to get webhooks: no application database");
    }
    // An event of a tenant whose earlier event waits for its webhooks' read waits behind it.
    bool behind = false;
    {
      std::lock_guard lock(m_);
      behind = unread_tenants_.contains(a.tenant_id);
    }
    if (behind) return wait_for_read(std::move(a), {}, true);
    auto read = a.subscribers ? db::pg::PgResult<Subscribers>(std::move(*a.subscribers))
                              : db::app_db::webhooks::read_subscribers(*db_.pool, a.tenant_id);
    if (!read && away::met(read.error())) return wait_for_read(std::move(a), read.error().text(), false);
    if (!read) {
      settle();
      return err_line("Failed to get webhooks: {}", read.error().text());
    }
    queue(std::move(a), *read, true);
  });
}

// The database did not answer the read of the tenant's webhooks: the event waits for it, in
// order, and the read is tried again on the home's threads until it answers or the close takes
// the event as lost.
void Deliveries::wait_for_read(Announcement a, const std::string& why, bool behind) {
  bool schedule = false;
  {
    std::lock_guard lock(m_);
    if (!take(a)) return;
    if (closed_) {
      err_line("[webhook dispatch] Event {} of tenant {} not sent: {}; its webhooks could not be read: {}",
               event_name(a.event), a.tenant_id, kStopping, why);
      return;
    }
    ++unread_tenants_[a.tenant_id];
    unread_.push_back({next_unread_++, a.tenant_id, a.event, std::move(a.data), std::move(a.timestamp), std::move(a.lost)});
    schedule = !reading_;
    reading_ = true;
  }
  if (!behind)
    err_line("Webhooks of tenant {} wait for the database: Failed to get webhooks: {}", a.tenant_id, why);
  if (schedule) jobs_.post_at(Clock::now() + away::kSubscriberRead.first, [this] { read_waiting(); });
}

// On a database thread: the events waiting for their webhooks' read, oldest first, until the
// database is still away for one.
void Deliveries::read_waiting() {
  for (;;) {
    std::string tenant_id;
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(m_);
      if (closed_ || unread_.empty()) {
        reading_ = false;
        return;
      }
      tenant_id = unread_.front().tenant_id;
      serial = unread_.front().serial;
    }
    auto read = own_.pool ? db::app_db::webhooks::read_subscribers(*own_.pool, tenant_id)
                          : db::pg::PgResult<Subscribers>(std::unexpected(db::pg::PgError{"no application database", {}}));
    if (!read && away::met(read.error())) {
      jobs_.post_at(Clock::now() + away::kSubscriberRead.first, [this] { read_waiting(); });
      return;
    }
    Announcement a;
    {
      std::lock_guard lock(m_);
      // The close took it meanwhile.
      if (unread_.empty() || unread_.front().serial != serial) continue;
      auto& u = unread_.front();
      a = {u.tenant_id, u.event, std::move(u.data), std::move(u.timestamp), nullptr, std::nullopt, std::move(u.lost)};
      unread_.pop_front();
    }
    if (!read) {
      err_line("Failed to get webhooks: {}", read.error().text());
    } else {
      err_line("[webhook dispatch] The webhooks of tenant {} for event {} were read once the database answered.",
               tenant_id, event_name(a.event));
      logging_failures([&] { queue(std::move(a), *read, false); });
    }
    // Only now may a later event of the tenant read its webhooks itself: it is queued behind.
    std::lock_guard lock(m_);
    if (auto it = unread_tenants_.find(tenant_id); it != unread_tenants_.end() && --it->second == 0)
      unread_tenants_.erase(it);
  }
}

// The event's deliveries, from the read of its tenant's webhooks; `wait` lets the producer wait
// for them as kProducerWait says.
void Deliveries::queue(Announcement a, const Subscribers& read, bool wait) {
  const std::string& tenant_id = a.tenant_id;
  if (auto key = keys_->get_or_create_tenant_key(tenant_id); !key) {
    if (a.owed) OwedEvents::process().drop(a.owed);
    return err_line("Failed to get encryption key: {}", key.error().text());
  }
  const std::string name(event_name(a.event));
  std::vector<const records::Webhook*> kept;
  for (const auto& w : read.webhooks)
    if (w.enabled && subscribes(w, name)) kept.push_back(&w);
  if (kept.empty()) {
    {
      std::lock_guard lock(m_);
      if (!take(a)) return;
    }
    return out_line("No webhooks configured for event: {}", name);
  }
  out_line("Triggering {} webhook(s) for event: {}", kept.size(), name);

  auto ev = std::make_shared<Event>();
  ev->body = std::make_shared<const std::string>(
      records::webhook_payload_text(name, a.timestamp, tenant_id, std::move(a.data)));
  ev->tenant_id = tenant_id;
  const std::size_t bytes = ev->body->size() + kQueuedDeliveryOverhead * kept.size();
  std::shared_ptr<Countdown> done;
  std::vector<Note> stopped;
  std::int64_t place = 0;
  {
    std::lock_guard lock(m_);
    if (!take(a)) return;
    place = place_of(read.place);
    if (wait && static_cast<int>(producers_.size()) < kWaitingProducers && pending_ == flight_ && !closed_) {
      done = std::make_shared<Countdown>(kept.size());
      producers_.push_back(done);
    }
    const std::optional<std::string_view> refused = closed_  ? kStopping
                                                    : a.lost ? std::string_view(*a.lost)
                                                             : room_.take(tenant_id, bytes);
    if (!refused) ev->charge = bytes;
    for (const records::Webhook* w : kept) {
      Note note{tenant_id, name, w->id, w->name};
      if (refused == kStopping) {
        stopped.push_back(std::move(note));
        if (done) done->one();
        continue;
      }
      if (!refused) {
        push(w->id, tenant_id, Entry{ev, std::move(note), std::nullopt, done, place, read.clock_us});
        continue;
      }
      err_line("{}; the webhook reads failed once the events queued before it are sent.", not_sent(note, *refused));
      if (done) done->one();
      push(w->id, tenant_id, Entry{nullptr, std::move(note), std::string(*refused), nullptr, place, read.clock_us});
    }
    pump();
  }
  for (const auto& note : stopped)
    log_not_sent(note, kStopping, write_outcome(note.webhook_id, note.webhook_name, place, read.clock_us, "failed"));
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
}

void Deliveries::push(const std::string& webhook_id, const std::string& tenant_id, Entry entry) {
  auto [it, added] = hooks_.try_emplace(webhook_id);
  Hook& h = it->second;
  if (added) h.tenant_id = tenant_id;
  // A mark right behind another joins it, and stands for the later event.
  if (entry.mark && !h.queue.empty() && h.queue.back().mark) {
    h.queue.back().place = entry.place;
    h.queue.back().at_us = entry.at_us;
    return;
  }
  if (h.queue.empty() && !h.busy && !h.paused) turns_.push_back(webhook_id);
  h.queue.push_back(std::move(entry));
  move(h, h.queue.back(), Stage::ended, Stage::queued);
}

// The one place the counters change (see the header): `e` of webhook `h` leaves stage `from` for `to`.
void Deliveries::move(Hook& h, const Entry& e, Stage from, Stage to) {
  if (from == to) return;
  if (from == Stage::ended) {
    ++pending_;
    if (e.event) ++e.event->held;
  }
  if (from == Stage::flying) {
    h.busy = false;
    --flight_;
    if (auto t = tenant_flight_.find(h.tenant_id); t != tenant_flight_.end() && --t->second == 0) tenant_flight_.erase(t);
  }
  if (to == Stage::flying) {
    h.busy = true;
    ++flight_;
    ++tenant_flight_[h.tenant_id];
  }
  if (to == Stage::ended) {
    --pending_;
    if (e.event && --e.event->held == 0) room_.give_back(e.event->tenant_id, e.event->charge);
  }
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
    move(h, entry, Stage::queued, Stage::flying);
    h.flight_place = entry.place;
    h.flight_at_us = entry.at_us;
    jobs_.post([this, id = std::move(id), entry = std::move(entry)] { deliver(id, entry); });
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
  if (e.mark)
    return log_not_sent(e.note, *e.mark, write_outcome(webhook_id, e.note.webhook_name, e.place, e.at_us, "failed"));
  auto failed = [&](std::string_view name, const std::string& why) {
    if (auto error = write_outcome(webhook_id, std::string(name), e.place, e.at_us, "failed"); !error.empty())
      err_line("Failed to update webhook status: {}", error);
    err_line("Webhook {} failed: {}", name, why);
  };
  if (!own_.pool) return failed(e.note.webhook_name, "no application database");
  auto row = db::app_db::webhooks::read_webhook(*own_.pool, webhook_id, e.note.tenant_id);
  if (!row) {
    if (auto pause = away::again_after(row.error(), away::kRowRead); pause && hold(webhook_id, e, row.error().text(), *pause)) {
      finish.armed = false;
      return;
    }
    return failed(e.note.webhook_name, "could not read the webhook: " + row.error().text());
  }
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
    jobs_.post([this, webhook_id, named, outcome = std::move(outcome)] { sent(webhook_id, named, outcome); });
  });
}

// The database is away: the event goes back to the head of its webhook's queue, which gives up
// its slot and takes its turn again after `pause`. False once the close took the queue.
bool Deliveries::hold(const std::string& webhook_id, const Entry& e, const std::string& why,
                      std::chrono::milliseconds pause) {
  bool tell = false;
  {
    std::lock_guard lock(m_);
    auto it = hooks_.find(webhook_id);
    if (closed_ || it == hooks_.end()) return false;
    Hook& h = it->second;
    tell = !h.told_away;
    h.told_away = true;
    h.paused = true;
    h.queue.push_front(e);
    move(h, h.queue.front(), Stage::flying, Stage::queued);
    pump();
  }
  changed_.notify_all();
  if (tell)
    err_line("Webhook {} waits for the database: could not read the webhook: {}", e.note.webhook_name, why);
  jobs_.post_at(Clock::now() + pause, [this, webhook_id] { resume(webhook_id); });
  return true;
}

void Deliveries::resume(const std::string& webhook_id) {
  std::lock_guard lock(m_);
  auto it = hooks_.find(webhook_id);
  if (it == hooks_.end() || !it->second.paused) return;
  it->second.paused = false;
  if (!it->second.busy && !it->second.queue.empty()) turns_.push_back(webhook_id);
  pump();
}

void Deliveries::sent(const std::string& webhook_id, const Entry& e, const kv::Result<void>& outcome) {
  bool lost = false;
  {
    std::lock_guard lock(m_);
    auto it = hooks_.find(webhook_id);
    lost = it != hooks_.end() && it->second.lost;
  }
  logging_failures([&] {
    if (!lost)
      if (auto error =
              write_outcome(webhook_id, e.note.webhook_name, e.place, e.at_us, outcome ? "success" : "failed");
          !error.empty())
        err_line("Failed to update webhook status: {}", error);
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
    // A webhook with a delivery in flight stays in `hooks_` until it ended here (made again if not).
    auto it = hooks_.find(webhook_id);
    if (it == hooks_.end()) it = hooks_.try_emplace(webhook_id, Hook{.tenant_id = e.note.tenant_id, .busy = true}).first;
    Hook& h = it->second;
    move(h, e, Stage::flying, Stage::ended);
    h.told_away = false;
    if (!h.queue.empty())
      turns_.push_back(webhook_id);
    else
      hooks_.erase(it);
    pump();
  }
  changed_.notify_all();
  if (e.done) e.done->one();
}

void Deliveries::close(Clock::time_point deadline, std::vector<LostEvent> lost) {
  const auto now = Clock::now();
  const auto send_by =
      deadline - std::min<Clock::duration>(kSendMargin, deadline > now ? (deadline - now) / 2 : Clock::duration{});
  auto closing = std::make_shared<Closing>(closer_, send_by);
  for (const auto& l : lost) closing->take_lost(l.tenant_id, std::string(event_name(l.event)), std::string(kLostAtExit));
  // At once: a "failed" for each webhook that lost events (its last one's place) and the owed
  // outcomes; the webhooks in flight that lost nothing are watched.
  std::map<std::string, Closing::Outcome> first;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> flying;
  std::map<std::string, std::string> names;
  std::vector<std::shared_ptr<Countdown>> dones;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    // The events still waiting for their webhooks' read are lost: the close reads them itself.
    for (auto& u : unread_) closing->take_lost(u.tenant_id, std::string(event_name(u.event)), std::string(kUnread));
    unread_.clear();
    unread_tenants_.clear();
    for (const auto& [id, o] : owed_) {
      first[id] = {id, o.place, o.status, o.at_us};
      names[id] = o.name;
    }
    for (auto it = hooks_.begin(); it != hooks_.end();) {
      Hook& h = it->second;
      if (!h.queue.empty()) {
        // Its delivery in flight still writes its outcome: an earlier place, behind this record.
        auto& record = first[it->first];
        if (record.webhook_id.empty() || record.place <= h.queue.back().place)
          record = {it->first, h.queue.back().place, "failed", h.queue.back().at_us};
        for (auto& e : h.queue) {
          names[it->first] = e.note.webhook_name;
          closing->take(e.note, e.mark ? *e.mark : std::string(kStopped));
          move(h, e, Stage::queued, Stage::ended);
          if (e.done) dones.push_back(e.done);
        }
        h.queue.clear();
      } else if (h.busy) {
        flying[it->first] = {h.flight_place, h.flight_at_us};
      }
      it = h.busy ? std::next(it) : hooks_.erase(it);
    }
    // An owed outcome no record of the close stands in for gets a line of its own.
    for (const auto& [id, o] : owed_)
      if (first[id].place == o.place) closing->take_owed({{}, {}, id, o.name}, o.status);
    turns_.clear();
  }
  changed_.notify_all();
  for (auto& done : dones) done->one();
  if (first.empty() && flying.empty() && !closing->took_lost()) return;
  std::vector<Closing::Outcome> handed;
  for (auto& [id, o] : first) handed.push_back(o);
  closing->hand_over(handed);
  const bool writer_apart = closing->start(closing);

  // A delivery still in flight near the deadline is recorded "failed" and writes no outcome.
  {
    std::unique_lock lock(m_);
    auto in_flight = [this](const std::string& id) {
      auto it = hooks_.find(id);
      return it != hooks_.end() && it->second.busy;
    };
    changed_.wait_until(lock, send_by, [&] {
      return std::none_of(flying.begin(), flying.end(), [&](const auto& f) { return in_flight(f.first); });
    });
    std::vector<Closing::Outcome> late;
    for (const auto& [id, place] : flying)
      if (in_flight(id)) {
        hooks_.at(id).lost = true;
        late.push_back({id, place.first, "failed", place.second});
        handed.push_back(late.back());
      }
    lock.unlock();
    closing->hand_over(std::move(late), true);
  }
  if (!writer_apart) closing->write();
  closing->wait(deadline);

  // What the close's writer took is no longer owed; what it could not take because the
  // database was away stays owed.
  const auto recorded = closing->recorded();
  {
    std::lock_guard lock(m_);
    for (const auto& o : handed)
      if (recorded.contains(o.webhook_id))
        if (auto it = owed_.find(o.webhook_id); it != owed_.end() && it->second.place <= o.place) owed_.erase(it);
  }
  for (const auto& o : closing->faulted()) owe(o.webhook_id, {o.place, o.at_us, o.status, names[o.webhook_id]});
}

std::size_t Deliveries::pending() const {
  std::lock_guard lock(m_);
  return pending_;
}

std::size_t Deliveries::waiting_bytes() const {
  std::lock_guard lock(m_);
  return room_.held();
}

std::size_t Deliveries::owed() const {
  std::lock_guard lock(m_);
  return owed_.size();
}

bool Deliveries::idle_by(Clock::time_point deadline) const {
  std::unique_lock lock(m_);
  return changed_.wait_until(lock, deadline, [this] { return pending_ == 0; });
}

}  // namespace webhooks
