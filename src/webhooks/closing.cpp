/*
 * Passes outcomes from the threads that close the deliveries to one writer, and prints how their
 * records ended. Notes gather in `taken_` and `lost_`, and batches in `batches_`; `write` sends
 * them through `record` and `send`, then `tell` turns the results into lines. What is known of a
 * webhook sits in sets shared under `m`, so whichever of the writer and `wait` reaches an entry
 * first says its line and marks it `told`. The writer's loop ends only after a `hand_over` marked
 * final, and `wait` comes last, since it also stops further statements.
 */
#include "webhooks/closing.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "webhooks/away.h"

namespace webhooks {
namespace {

constexpr std::string_view kOutOfTime = "the time to record it ran out";
constexpr std::string_view kNoAnswer = "the database had not answered when the time to record it ran out";

}  // namespace

std::string not_sent(const Note& n, std::string_view reason) {
  return fmt::format("[webhook dispatch] Event {} of tenant {} not sent to webhook {} ({}): {}", n.event, n.tenant_id,
                     n.webhook_id, n.webhook_name, reason);
}

void log_not_sent(const Note& n, std::string_view reason, std::string_view error) {
  // An empty `error` is what means success here, so a caller reporting a failure has to pass some
  // text.
  if (error.empty())
    fmt::print(stderr, "{}. Recorded as failed.\n", not_sent(n, reason));
  else
    fmt::print(stderr, "{}. NOT recorded as failed: {}\n", not_sent(n, reason), error);
}

void log_not_known(const Note& n, std::string_view reason, std::string_view why) {
  fmt::print(stderr, "{}. Outcome of its record as failed not known: {}\n", not_sent(n, reason), why);
}

Closing::Closing(std::shared_ptr<db::pg::Pool> writer, Clock::time_point send_by)
    : writer_(std::move(writer)), send_by_(send_by) {}

// `tell` matches a batch against the entries already in `taken_`, so a note goes in before its
// batch is handed over; one that comes later may get no line until `wait`.
void Closing::take(Note note, std::string reason) {
  std::lock_guard lock(m);
  taken_.push_back({std::move(note), std::move(reason)});
}

void Closing::take_owed(Note note, std::string status) {
  std::lock_guard lock(m);
  taken_.push_back({std::move(note), std::move(status), Kind::owed});
}

void Closing::take_answer(Note note, std::string status) {
  std::lock_guard lock(m);
  taken_.push_back({std::move(note), std::move(status), Kind::answer});
}

bool Closing::took_any() const {
  std::lock_guard lock(m);
  return !taken_.empty();
}

// Entries are only appended to `lost_`, so the indices the writer collected stay right while it
// releases the lock between its steps.
void Closing::take_lost(std::string tenant_id, std::string event, std::string why) {
  std::lock_guard lock(m);
  lost_.push_back({std::move(tenant_id), std::move(event), std::move(why)});
}

bool Closing::took_lost() const {
  std::lock_guard lock(m);
  return !lost_.empty();
}

void Closing::say_lost(Lost& l, std::string_view why) {
  l.told = true;
  if (l.went)
    fmt::print(stderr,
               "[webhook dispatch] Event {} of tenant {} not sent to its webhooks: {}. Outcome of its record as failed "
               "not known: {}\n",
               l.event, l.tenant_id, l.why, why);
  else
    fmt::print(stderr,
               "[webhook dispatch] Event {} of tenant {} not sent to its webhooks: {}. NOT recorded as failed: {}\n",
               l.event, l.tenant_id, l.why, why);
}

void Closing::hand_over(std::vector<Outcome> outcomes, bool final) {
  {
    std::lock_guard lock(m);
    writing_ = true;
    if (!outcomes.empty()) batches_.push_back(std::move(outcomes));
    // Once set it stays set: a later call without `final` does not clear it.
    last_ = last_ || final;
  }
  cv_.notify_all();
}

bool Closing::start(const std::shared_ptr<Closing>& self) {
  {
    std::lock_guard lock(m);
    // Raised before the thread exists, since a `wait` that came first would otherwise find no
    // writer and return at once. When no thread can be had it stays raised until the caller's own
    // `write()` ends.
    writing_ = true;
  }
  try {
    // The thread's copy of `self` keeps this object alive however long its last statement takes.
    std::thread([self] { self->write(); }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void Closing::tell(const std::vector<Outcome>& outcomes, const Refused& refused, std::string_view error) {
  std::lock_guard lock(m);
  // One outcome can settle several entries: three events taken from one webhook share its single
  // "failed" record and get three lines.
  for (auto& t : taken_) {
    const std::string& id = t.note.webhook_id;
    if (t.told || std::none_of(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.webhook_id == id; }))
      continue;
    // The order matters: a record the database took outranks a refusal noted for the same webhook.
    // With no refusal and an empty `error` the row was held by another transaction, so the entry
    // stays untold for the last statement.
    if (recorded_.contains(id))
      say(t, {});
    else if (auto why = refused.find(id); why != refused.end())
      say(t, why->second);
    else if (!error.empty())
      say(t, error);
  }
}

void Closing::say(Taken& t, std::string_view why) {
  t.told = true;
  const Note& n = t.note;
  const bool recorded = recorded_.contains(n.webhook_id);
  const bool known = !sending_.contains(n.webhook_id) && !unsure_.contains(n.webhook_id);
  if (t.kind == Kind::event) {
    if (recorded)
      log_not_sent(n, t.reason, {});
    else if (known)
      log_not_sent(n, t.reason, why);
    else
      log_not_known(n, t.reason, why);
    return;
  }
  // An owed outcome says when it was recorded; a recorded answer says nothing beyond the
  // delivery's own line.
  const std::string_view owed = t.kind == Kind::owed ? "owed " : "";
  if (recorded) {
    if (t.kind == Kind::owed)
      fmt::print(stderr, "[webhook dispatch] Webhook {} ({}) recorded as {} once the database answered.\n",
                 n.webhook_id, n.webhook_name, t.reason);
  } else if (known) {
    fmt::print(stderr, "[webhook dispatch] Webhook {} ({}): its {}{} NOT recorded: {}\n", n.webhook_id,
               n.webhook_name, owed, t.reason, why);
  } else {
    fmt::print(stderr, "[webhook dispatch] Webhook {} ({}): outcome of its {}{} record not known: {}\n",
               n.webhook_id, n.webhook_name, owed, t.reason, why);
  }
}

// A statement that went and whose connection broke with no answer from the server may have
// landed: its webhooks (and lost events) are not known until another one is answered.
Closing::Sent Closing::send(const std::vector<Outcome>& outcomes, const std::vector<std::size_t>& lost,
                            bool skip_locked) {
  std::vector<db::app_db::webhooks::LostEvent> events;
  {
    std::lock_guard lock(m);
    // Copied in the order of `lost`, because the answer names an event by its position in this
    // list.
    for (auto i : lost) events.push_back({lost_[i].tenant_id, lost_[i].event});
  }
  std::chrono::milliseconds paused{};
  for (;;) {
    Sent sent{std::unexpected(db::pg::PgError{})};
    if (!conn_) {
      if (auto conn = writer_->acquire(); conn)
        conn_.emplace(std::move(*conn));
      else
        sent.result = std::unexpected(conn.error());
    }
    if (conn_) {
      {
        // The check of `over_` and the marks below share one lock with `wait`. Either `wait` came
        // first and nothing goes, or it comes later, finds the marks and reports the outcome as
        // not known.
        std::lock_guard lock(m);
        // Once the wait ended (a connection slow to come) nothing goes: its line stays true.
        if (over_)
          return {std::unexpected(db::pg::PgError{std::string(kOutOfTime), {}}), true, true};
        for (const auto& o : outcomes) sending_.insert(o.webhook_id);
        for (auto i : lost) lost_[i].went = true;
      }
      sent.result = db::app_db::webhooks::record_with_lost(*conn_, outcomes, events, skip_locked);
      const bool cut = !sent.result && sent.result.error().connection_failed && sent.result.error().sqlstate.empty();
      {
        std::lock_guard lock(m);
        for (const auto& o : outcomes) {
          sending_.erase(o.webhook_id);
          if (cut)
            unsure_.insert(o.webhook_id);
          else
            unsure_.erase(o.webhook_id);
        }
        for (auto i : lost) lost_[i].went = cut;
      }
      // A broken connection is dropped so that the next turn acquires another; after any other
      // error the same one is used again.
      if (!sent.result && sent.result.error().connection_failed) conn_.reset();
    }
    if (sent.result) return sent;
    auto pause = away::again_after(sent.result.error(), away::kCloseStatement, paused);
    if (!pause) return sent;
    // With the pause of 100 ms, 80 ms left ends the tries here, while 150 ms left allows a sleep
    // and one more. The send-by time limits when a try may begin, not how long it runs.
    if (Clock::now() + *pause >= send_by_) {
      sent.away = true;
      return sent;
    }
    std::this_thread::sleep_for(*pause);
    paused = *pause;
  }
}

void Closing::record(std::vector<Outcome>& outcomes, const std::vector<std::size_t>& lost, bool skip_locked,
                     Refused& refused) {
  if (outcomes.empty() && lost.empty()) return;
  Sent sent = send(outcomes, lost, skip_locked);
  if (sent.result) {
    // One lock covers both moving a lost event's webhooks into `taken_` and marking the event
    // told, so `wait` cannot come between and report the event a second time.
    std::lock_guard lock(m);
    recorded_.insert(sent.result->taken.begin(), sent.result->taken.end());
    // Each webhook of a lost event is taken as an event of its own with a "failed" record.
    std::vector<bool> met(lost.size(), false);
    for (const auto& r : sent.result->lost) {
      met[r.event] = true;
      // `r.event` counts within this statement, not within `lost_`: with `lost` = {0, 2}, event 1
      // is `lost_[2]`.
      Lost& l = lost_[lost[r.event]];
      taken_.push_back({{l.tenant_id, l.event, r.webhook_id, r.webhook_name}, l.why});
      // Joining the caller's batch lets `tell` and `keep_held` treat these records like the
      // others; one not taken is held for the last statement.
      outcomes.push_back({r.webhook_id, r.stamp, "failed"});
    }
    for (std::size_t i = 0; i < lost.size(); ++i) {
      Lost& l = lost_[lost[i]];
      l.told = true;
      if (!met[i])
        fmt::print(stderr, "[webhook dispatch] Event {} of tenant {} not sent: {}; no webhook subscribes to it.\n",
                   l.event, l.tenant_id, l.why);
    }
    // When locked rows are skipped, a row missing from the answer may merely be locked, so nothing
    // is concluded. Once the statement has waited for the locks, a missing row is gone.
    if (!skip_locked)
      for (const auto& o : outcomes)
        if (!recorded_.contains(o.webhook_id)) refused[o.webhook_id] = std::string(kGone);
    return;
  }
  const std::string error = sent.result.error().text();
  if (sent.away) {
    std::lock_guard lock(m);
    for (const auto& o : outcomes) {
      faulted_.push_back(o);
      // The entry in `refused` also keeps the outcome out of `held`, so `write` does not try it
      // again at the end.
      refused[o.webhook_id] = error;
    }
    for (auto i : lost) say_lost(lost_[i], sent.late ? error : "its webhooks could not be read: " + error);
    return;
  }
  // With a single entry the error is its own, and this ends the recursion below. Two outcomes and
  // one lost event refused together are sent again as three statements of one entry each.
  if (outcomes.size() + lost.size() == 1) {
    std::lock_guard lock(m);
    for (const auto& o : outcomes) refused[o.webhook_id] = error;
    for (auto i : lost) say_lost(lost_[i], error);
    return;
  }
  // One refused row must not cost the others their record.
  std::vector<Outcome> each;
  for (const auto& o : outcomes) {
    std::vector<Outcome> one{o};
    record(one, {}, skip_locked, refused);
  }
  for (auto i : lost) {
    std::vector<Outcome> records;
    record(records, {i}, skip_locked, refused);
    each.insert(each.end(), records.begin(), records.end());
  }
  outcomes.insert(outcomes.end(), each.begin(), each.end());
}

void Closing::write() {
  std::vector<Outcome> held;
  Refused refused;
  std::string error;
  try {
    // Thrown inside the `try`, so `ended` gives this text as the reason for all entries still
    // untold.
    if (!writer_) throw std::runtime_error("no application database");
    auto keep_held = [&](const std::vector<Outcome>& batch) {
      std::lock_guard lock(m);
      for (const auto& o : batch)
        if (!recorded_.contains(o.webhook_id) && !refused.contains(o.webhook_id)) held.push_back(o);
    };
    // The lost events go with the first batch, without waiting for one.
    bool first = true;
    for (;;) {
      std::vector<Outcome> batch;
      std::vector<std::size_t> lost;
      bool final = false;
      {
        std::unique_lock lock(m);
        if (first)
          for (std::size_t i = 0; i < lost_.size(); ++i)
            if (!lost_[i].told) lost.push_back(i);
        // With lost events to send there is no wait, and the batch may be empty. A final hand-over
        // without outcomes also wakes this, through `last_`.
        if (lost.empty()) cv_.wait(lock, [this] { return !batches_.empty() || last_; });
        if (!batches_.empty()) {
          batch = std::move(batches_.front());
          batches_.pop_front();
        }
        // With two batches queued and `last_` set, the first turn leaves this false and the second
        // makes it true, so no batch is passed over.
        final = batches_.empty() && last_;
      }
      first = false;
      record(batch, lost, true, refused);
      tell(batch, refused, "");
      keep_held(batch);
      if (!final) continue;
      // One record a webhook: the latest place.
      std::map<std::string, Outcome> latest;
      // Of places 7 and 4 for one webhook, 7 is kept whichever came first.
      for (auto& o : held)
        if (auto [it, added] = latest.try_emplace(o.webhook_id, o); !added && it->second.stamp.place < o.stamp.place)
          it->second = o;
      held.clear();
      for (auto& [id, o] : latest) held.push_back(std::move(o));
      record(held, {}, false, refused);
      tell(held, refused, kGone);
      break;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The connection is let go before `ended` wakes `wait`, so a writer seen as finished no longer
  // holds it.
  conn_.reset();
  ended(error);
}

void Closing::ended(std::string_view error) {
  std::lock_guard lock(m);
  // Without an error, entries still untold are left for `wait`.
  if (!error.empty()) {
    for (auto& t : taken_)
      if (!t.told) say(t, error);
    for (auto& l : lost_)
      if (!l.told) say_lost(l, error);
  }
  writing_ = false;
  cv_.notify_all();
}

void Closing::wait(Clock::time_point deadline) {
  std::unique_lock lock(m);
  // Passes at once when no writer was started and nothing was handed over; reaching the deadline
  // leads to the same steps below.
  cv_.wait_until(lock, deadline, [this] { return !writing_; });
  over_ = true;
  for (auto& l : lost_)
    if (!l.told) say_lost(l, l.went ? kNoAnswer : kOutOfTime);
  for (auto& t : taken_) {
    if (t.told) continue;
    const std::string& id = t.note.webhook_id;
    // `say` looks at `recorded_` first, so an entry whose record was taken just before its `tell`
    // is still reported as recorded and this reason is not used.
    say(t, sending_.contains(id) || unsure_.contains(id) ? kNoAnswer : kOutOfTime);
  }
}

// Returns a copy, since the writer may still be adding to the set after `wait` gave up at the
// deadline.
std::set<std::string> Closing::recorded() const {
  std::lock_guard lock(m);
  return recorded_;
}

std::vector<Closing::Outcome> Closing::faulted() const {
  std::lock_guard lock(m);
  return faulted_;
}

}  // namespace webhooks
