// The announcement: a producer's event read against its tenant's webhooks (or waiting for that
// read while the database does not answer) and queued for each webhook that takes it.
#include <exception>

#include "db/app_db/webhooks.h"
#include "records/webhooks.h"
#include "webhooks/away.h"
#include "webhooks/deliveries_private.h"

namespace webhooks {

using delivery_lines::err_line;
using delivery_lines::kStopping;
using delivery_lines::out_line;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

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
  const std::string tenant_id = a.tenant_id;
  // Its body is made and charged now, for one delivery, as a queued event's (a lost one has none).
  auto ev = a.lost ? nullptr : event_of(a, 1);
  bool schedule = false;
  {
    std::lock_guard lock(m_);
    if (!take(a)) return;
    if (closed_) {
      err_line("[webhook dispatch] Event {} of tenant {} not sent: {}; its webhooks could not be read: {}",
               event_name(a.event), a.tenant_id, kStopping, why);
      return;
    }
    const auto refused = a.lost ? std::optional<std::string_view>(*a.lost) : admit(ev);
    ++unread_tenants_[a.tenant_id];
    // Handed over now; the producer's own read failed or was not made.
    a.owed = nullptr;
    a.subscribers.reset();
    // The bound's text is copied before `a` (which a lost event's text is part of) moves.
    std::optional<std::string> full = refused ? std::optional<std::string>(*refused) : std::nullopt;
    unread_.push_back({next_unread_++, std::move(a), full ? nullptr : std::move(ev), std::move(full)});
    schedule = !reading_;
    reading_ = true;
  }
  if (!behind)
    err_line("Webhooks of tenant {} wait for the database: Failed to get webhooks: {}", tenant_id, why);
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
      tenant_id = unread_.front().a.tenant_id;
      serial = unread_.front().serial;
    }
    auto read = own_.pool ? db::app_db::webhooks::read_subscribers(*own_.pool, tenant_id)
                          : db::pg::PgResult<Subscribers>(std::unexpected(db::pg::PgError{"no application database", {}}));
    if (!read && away::met(read.error())) {
      jobs_.post_at(Clock::now() + away::kSubscriberRead.first, [this] { read_waiting(); });
      return;
    }
    Unread u;
    {
      std::lock_guard lock(m_);
      // The close took it meanwhile.
      if (unread_.empty() || unread_.front().serial != serial) continue;
      u = std::move(unread_.front());
      unread_.pop_front();
      if (!read && u.event) {
        release(*u.event);
        pump();
      }
    }
    if (!read) {
      err_line("Failed to get webhooks: {}", read.error().text());
    } else {
      err_line("[webhook dispatch] The webhooks of tenant {} for event {} were read once the database answered.",
               tenant_id, event_name(u.a.event));
      logging_failures([&] { queue(std::move(u.a), *read, false, std::move(u.event), std::move(u.refused)); });
    }
    // Only now may a later event of the tenant read its webhooks itself: it is queued behind.
    {
      std::lock_guard lock(m_);
      if (auto it = unread_tenants_.find(tenant_id); it != unread_tenants_.end() && --it->second == 0)
        unread_tenants_.erase(it);
    }
    changed_.notify_all();
  }
}

// The event with its body made from `a`'s data, needing the bytes of `deliveries` deliveries.
std::shared_ptr<Deliveries::Event> Deliveries::event_of(Announcement& a, std::size_t deliveries) const {
  auto ev = std::make_shared<Event>();
  ev->body = std::make_shared<const std::string>(
      records::webhook_payload_text(event_name(a.event), a.timestamp, a.tenant_id, std::move(a.data)));
  ev->tenant_id = a.tenant_id;
  ev->bytes = ev->body->size() + kQueuedDeliveryOverhead * deliveries;
  return ev;
}

// Under `m_`: the event is charged in the room, or, larger than a share, waits for it behind
// any of its tenant's that waits; else the bound that was full.
std::optional<std::string_view> Deliveries::admit(const std::shared_ptr<Event>& ev) {
  const bool larger = room_.larger(ev->bytes);
  if (!larger || !room_.waits(ev->tenant_id)) {
    const auto refused = room_.take(ev->tenant_id, ev->bytes);
    if (!refused) {
      ev->in_room = true;
      return std::nullopt;
    }
    if (!larger) return refused;
  }
  if (auto full = room_.wait(ev->tenant_id, ev->bytes)) return full;
  ev->waits = true;
  waiting_.push_back(ev);
  return std::nullopt;
}

// The event's deliveries, from the read of its tenant's webhooks; `wait` lets the producer wait
// for them as kProducerWait says. `made` is the event of one that waited for the read, its room
// decided then (`refused`: the bound that was full).
void Deliveries::queue(Announcement a, const Subscribers& read, bool wait, std::shared_ptr<Event> made,
                       std::optional<std::string> refused_before) {
  const std::string& tenant_id = a.tenant_id;
  // A lost event gets marks in its place, as one refused for room.
  if (a.lost && !refused_before) refused_before = *a.lost;
  auto drop_made = [&] {
    if (!made) return;
    std::lock_guard lock(m_);
    release(*made);
    pump();
  };
  if (auto key = keys_->get_or_create_tenant_key(tenant_id); !key) {
    if (a.owed) OwedEvents::process().drop(a.owed);
    drop_made();
    return err_line("Failed to get encryption key: {}", key.error().text());
  }
  const std::string name(event_name(a.event));
  std::vector<const records::Webhook*> kept;
  for (const auto& w : read.webhooks)
    if (w.enabled && subscribes(w, name)) kept.push_back(&w);
  if (kept.empty()) {
    drop_made();
    {
      std::lock_guard lock(m_);
      if (!take(a)) return;
    }
    return out_line("No webhooks configured for event: {}", name);
  }
  out_line("Triggering {} webhook(s) for event: {}", kept.size(), name);

  const bool waited = made || refused_before;
  auto ev = waited ? std::move(made) : event_of(a, kept.size());
  std::shared_ptr<Countdown> done;
  std::vector<Note> stopped;
  Stamp stamp;
  {
    std::lock_guard lock(m_);
    if (!take(a)) return;
    stamp = read.stamp;
    std::optional<std::string_view> refused;
    if (closed_)
      refused = kStopping;
    else if (refused_before)
      refused = *refused_before;
    else if (!waited)
      refused = admit(ev);
    if (refused && ev) release(*ev);
    // Nor does a producer wait for an event that waits for room.
    if (wait && !refused && !ev->waits && static_cast<int>(producers_.size()) < kWaitingProducers &&
        pending_ == flight_) {
      done = std::make_shared<Countdown>(kept.size());
      producers_.push_back(done);
    }
    for (const records::Webhook* w : kept) {
      Note note{tenant_id, name, w->id, w->name};
      if (refused == kStopping) {
        stopped.push_back(std::move(note));
        if (done) done->one();
        continue;
      }
      if (!refused) {
        push(w->id, tenant_id, Entry{ev, std::move(note), std::nullopt, done, stamp});
        continue;
      }
      err_line("{}; the webhook reads failed once the events queued before it are sent.", not_sent(note, *refused));
      if (done) done->one();
      push(w->id, tenant_id, Entry{nullptr, std::move(note), std::string(*refused), nullptr, stamp});
    }
    pump();
  }
  for (const auto& note : stopped)
    log_not_sent(note, kStopping, write_outcome(note.webhook_id, note.webhook_name, stamp, "failed"));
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

}  // namespace webhooks
