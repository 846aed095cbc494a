#include "webhooks/deliveries.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "db/app_db/webhooks.h"
#include "records/webhooks.h"
#include "webhooks/away.h"
#include "webhooks/closing.h"
#include "webhooks/deliveries_private.h"
#include "webhooks/post.h"
#include "webhooks/sender.h"

namespace webhooks {

using delivery_lines::err_line;
using delivery_lines::out_line;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopped = "the application stopped before it was sent";
// Why the close records an event lost: its command still ran, or its webhooks' read waited.
constexpr std::string_view kLostAtExit = "the application stopped while the command that makes it ran";
constexpr std::string_view kUnread = "the application stopped before the database answered the read of its webhooks";
// The close sends its last records this long before its deadline at the latest.
constexpr auto kSendMargin = std::chrono::milliseconds(250);
// The close's connection is checked (and reopened when lost) this often.
constexpr auto kKeepCloser = std::chrono::seconds(5);
constexpr auto kLongLived = std::chrono::hours(24 * 365);

}  // namespace

Deliveries::Deliveries(db::app_db::AppDatabase db, std::shared_ptr<keystore::Keystore> keys, WebhookDispatcher client,
                       DeliveryLimits limits)
    : db_(std::move(db)),
      keys_(std::move(keys)),
      client_(client),
      limits_(limits),
      room_(limits.total_bytes, limits.tenant_bytes, limits.waiting_bytes, limits.tenant_waiting_bytes),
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

// Under `m_`: an owed outcome at or behind `place` is settled by an outcome of that place.
void Deliveries::settle_owed(const std::string& webhook_id, std::int64_t place) {
  if (auto it = owed_.find(webhook_id); it != owed_.end() && it->second.stamp.place <= place) owed_.erase(it);
}

std::string Deliveries::write_outcome(const std::string& webhook_id, const std::string& name, Stamp stamp,
                                      std::string_view status) {
  try {
    if (!own_.pool) return "no application database";
    auto taken = db::app_db::webhooks::update_webhook_status(*own_.pool, webhook_id, status, stamp);
    if (!taken) {
      if (away::met(taken.error())) owe(webhook_id, {stamp, std::string(status), name});
      return taken.error().text();
    }
    {
      std::lock_guard lock(m_);
      settle_owed(webhook_id, stamp.place);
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
    if (!added && it->second.stamp.place < owed.stamp.place) it->second = std::move(owed);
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
    auto taken = db::app_db::webhooks::update_webhook_status(*own_.pool, id, o.status, o.stamp);
    if (!taken && (again = away::again_after(taken.error(), away::kOwedOutcomes, paused))) break;
    {
      std::lock_guard lock(m_);
      settle_owed(id, o.stamp.place);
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


void Deliveries::push(const std::string& webhook_id, const std::string& tenant_id, Entry entry) {
  auto [it, added] = hooks_.try_emplace(webhook_id);
  Hook& h = it->second;
  if (added) h.tenant_id = tenant_id;
  ++queued_;
  // A mark right behind another joins it, and stands for the event of the higher place.
  if (entry.mark && !h.queue.empty() && h.queue.back().mark) {
    if (h.queue.back().stamp.place < entry.stamp.place) h.queue.back().stamp = entry.stamp;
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
    h.answered = false;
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
    if (e.event && --e.event->held == 0) release(*e.event);
  }
}

// Under `m_`: `ev` has no delivery left (or never had one): its bytes leave the room, which lets
// the waiting events in, or leave the wait.
void Deliveries::release(Event& ev) {
  if (ev.in_room) {
    ev.in_room = false;
    room_.give_back(ev.tenant_id, ev.bytes);
    enter_room();
  } else if (ev.waits) {
    ev.waits = false;
    room_.leave(ev.tenant_id, ev.bytes);
    std::erase_if(waiting_, [&](const std::shared_ptr<Event>& w) { return w.get() == &ev; });
  }
}

// Under `m_`: the waiting events that fit enter the room, oldest first, none before an older one
// of its tenant; their deliveries leave at the next pump (never called from here: `move` may
// run inside a walk of the queues).
void Deliveries::enter_room() {
  std::set<std::string> behind;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Event& ev = **it;
    if (behind.contains(ev.tenant_id) || room_.take(ev.tenant_id, ev.bytes)) {
      behind.insert(ev.tenant_id);
      ++it;
      continue;
    }
    room_.leave(ev.tenant_id, ev.bytes);
    ev.waits = false;
    ev.in_room = true;
    it = waiting_.erase(it);
  }
}

// Under the lock: each webhook in turn whose tenant has a slot free starts its oldest event.
void Deliveries::pump() {
  for (auto it = turns_.begin(); it != turns_.end() && flight_ < limits_.connections;) {
    Hook& h = hooks_.at(*it);
    // Its first event still waits for room: the webhook keeps its turn.
    const auto& first = h.queue.front().event;
    if (tenant_flight_[h.tenant_id] >= limits_.tenant_connections || (first && first->waits)) {
      ++it;
      continue;
    }
    std::string id = std::move(*it);
    it = turns_.erase(it);
    Entry entry = std::move(h.queue.front());
    h.queue.pop_front();
    move(h, entry, Stage::queued, Stage::flying);
    h.flight = entry.stamp;
    h.flying = entry.note;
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
    return log_not_sent(e.note, *e.mark, write_outcome(webhook_id, e.note.webhook_name, e.stamp, "failed"));
  auto failed = [&](std::string_view name, const std::string& why) {
    if (auto error = write_outcome(webhook_id, std::string(name), e.stamp, "failed"); !error.empty())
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
  const std::string status = outcome ? "success" : "failed";
  bool lost = false, handed = false;
  {
    std::lock_guard lock(m_);
    auto it = hooks_.find(webhook_id);
    lost = it != hooks_.end() && it->second.lost;
    if (it != hooks_.end() && !lost) {
      it->second.answered = true;
      // During the close its outcome goes to the close's writer, behind the records before it.
      if (closing_) {
        closing_->take_answer(e.note, status);
        closing_->hand_over({{webhook_id, e.stamp, status}});
        handed = true;
      }
    }
  }
  changed_.notify_all();
  logging_failures([&] {
    if (!lost && !handed)
      if (auto error = write_outcome(webhook_id, e.note.webhook_name, e.stamp, status); !error.empty())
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
  std::map<std::string, Stamp> flying;
  std::map<std::string, std::string> names;
  std::vector<std::shared_ptr<Countdown>> dones;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    // The events still waiting for their webhooks' read are lost: the close reads them itself.
    for (auto& u : unread_) {
      closing->take_lost(u.a.tenant_id, std::string(event_name(u.a.event)), std::string(kUnread));
      if (u.event) release(*u.event);
    }
    unread_.clear();
    unread_tenants_.clear();
    for (const auto& [id, o] : owed_) {
      first[id] = {id, o.stamp, o.status};
      names[id] = o.name;
    }
    for (auto it = hooks_.begin(); it != hooks_.end();) {
      Hook& h = it->second;
      if (!h.queue.empty()) {
        // The record stands for the queued event of the highest place; the delivery in flight
        // still writes its own outcome, which the row keeps only when its place is higher.
        const Stamp last = std::max_element(h.queue.begin(), h.queue.end(), [](const Entry& a, const Entry& b) {
                             return a.stamp.place < b.stamp.place;
                           })->stamp;
        auto& record = first[it->first];
        if (record.webhook_id.empty() || record.stamp.place <= last.place) record = {it->first, last, "failed"};
        for (auto& e : h.queue) {
          names[it->first] = e.note.webhook_name;
          closing->take(e.note, e.mark ? *e.mark : std::string(kStopped));
          move(h, e, Stage::queued, Stage::ended);
          if (e.done) dones.push_back(e.done);
        }
        h.queue.clear();
      } else if (h.busy && !h.lost && !h.answered) {
        flying[it->first] = h.flight;
        names[it->first] = h.flying.webhook_name;
      }
      it = h.busy ? std::next(it) : hooks_.erase(it);
    }
    // An owed outcome no record of the close stands in for gets a line of its own.
    for (const auto& [id, o] : owed_)
      if (first[id].stamp.place == o.stamp.place) closing->take_owed({{}, {}, id, o.name}, o.status);
    turns_.clear();
  }
  changed_.notify_all();
  for (auto& done : dones) done->one();
  if (first.empty() && flying.empty() && !closing->took_lost()) return;
  std::vector<Closing::Outcome> handed;
  for (auto& [id, o] : first) handed.push_back(o);
  closing->hand_over(handed);
  {
    std::lock_guard lock(m_);
    closing_ = closing;
  }
  const bool writer_apart = closing->start(closing);

  // A delivery answered by the send-by time hands its outcome to the close's writer; one still
  // unanswered then is recorded "failed" with its line and writes no outcome after.
  {
    std::unique_lock lock(m_);
    auto unanswered = [this](const std::string& id) {
      auto it = hooks_.find(id);
      return it != hooks_.end() && it->second.busy && !it->second.answered;
    };
    changed_.wait_until(lock, send_by, [&] {
      return std::none_of(flying.begin(), flying.end(), [&](const auto& f) { return unanswered(f.first); });
    });
    std::vector<Closing::Outcome> late;
    for (const auto& [id, stamp] : flying)
      if (unanswered(id)) {
        Hook& h = hooks_.at(id);
        h.lost = true;
        closing->take(h.flying, std::string(kUnanswered));
        late.push_back({id, stamp, "failed"});
        handed.push_back(late.back());
      }
    closing_.reset();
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
      if (recorded.contains(o.webhook_id)) settle_owed(o.webhook_id, o.stamp.place);
  }
  for (const auto& o : closing->faulted()) owe(o.webhook_id, {o.stamp, o.status, names[o.webhook_id]});
}

std::size_t Deliveries::pending() const {
  std::lock_guard lock(m_);
  return pending_;
}

std::uint64_t Deliveries::queued() const {
  std::lock_guard lock(m_);
  return queued_;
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
  return changed_.wait_until(lock, deadline, [this] { return pending_ == 0 && unread_tenants_.empty(); });
}

}  // namespace webhooks
