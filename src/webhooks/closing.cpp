#include "webhooks/closing.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "webhooks/away.h"
#include "webhooks/dispatch.h"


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

void Closing::take(Note note, std::string reason) {
  std::lock_guard lock(m);
  taken_.push_back({std::move(note), std::move(reason)});
}

void Closing::take_owed(Note note, std::string status) {
  std::lock_guard lock(m);
  taken_.push_back({std::move(note), std::move(status), false, true});
}

bool Closing::took_any() const {
  std::lock_guard lock(m);
  return !taken_.empty();
}

void Closing::take_lost(std::string tenant_id, std::string event, std::string why) {
  std::lock_guard lock(m);
  lost_.push_back({std::move(tenant_id), std::move(event), std::move(why)});
}

bool Closing::took_lost() const {
  std::lock_guard lock(m);
  return !lost_.empty();
}

std::vector<Closing::Outcome> Closing::resolve_lost() {
  std::vector<Lost> lost;
  {
    std::lock_guard lock(m);
    lost = lost_;
  }
  std::map<std::string, Outcome> records;
  std::vector<std::string> tenants;
  for (const auto& l : lost)
    if (std::find(tenants.begin(), tenants.end(), l.tenant_id) == tenants.end()) tenants.push_back(l.tenant_id);
  for (const auto& tenant : tenants) {
    db::pg::PgResult<db::app_db::webhooks::Subscribers> read = std::unexpected(db::pg::PgError{});
    for (;;) {
      read = db::app_db::webhooks::read_subscribers(*writer_, tenant);
      if (read) break;
      auto pause = away::again_after(read.error(), away::kCloseStatement);
      if (!pause || Clock::now() + *pause >= send_by_) break;
      std::this_thread::sleep_for(*pause);
    }
    std::lock_guard lock(m);
    for (auto& l : lost_) {
      if (l.tenant_id != tenant || l.told) continue;
      l.told = true;
      if (!read) {
        fmt::print(stderr,
                   "[webhook dispatch] Event {} of tenant {} not sent to its webhooks: {}. NOT recorded as failed: "
                   "its webhooks could not be read: {}\n",
                   l.event, l.tenant_id, l.why, read.error().text());
        continue;
      }
      bool any = false;
      for (const auto& w : read->webhooks) {
        if (!w.enabled || !subscribes(w, l.event)) continue;
        any = true;
        taken_.push_back({{l.tenant_id, l.event, w.id, w.name}, l.why});
        records[w.id] = {w.id, read->stamp, "failed"};
      }
      if (!any)
        fmt::print(stderr, "[webhook dispatch] Event {} of tenant {} not sent: {}; no webhook subscribes to it.\n",
                   l.event, l.tenant_id, l.why);
    }
  }
  std::vector<Outcome> out;
  for (auto& [id, o] : records) out.push_back(std::move(o));
  return out;
}

void Closing::say_lost(std::string_view why) {
  for (auto& l : lost_) {
    if (l.told) continue;
    l.told = true;
    fmt::print(stderr,
               "[webhook dispatch] Event {} of tenant {} not sent to its webhooks: {}. NOT recorded as failed: {}\n",
               l.event, l.tenant_id, l.why, why);
  }
}

void Closing::hand_over(std::vector<Outcome> outcomes, bool final) {
  {
    std::lock_guard lock(m);
    writing_ = true;
    if (!outcomes.empty()) batches_.push_back(std::move(outcomes));
    last_ = last_ || final;
  }
  cv_.notify_all();
}

bool Closing::start(const std::shared_ptr<Closing>& self) {
  {
    std::lock_guard lock(m);
    writing_ = true;
  }
  try {
    std::thread([self] { self->write(); }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void Closing::tell(const std::vector<Outcome>& outcomes, const std::map<std::string, std::string>& refused,
                   std::string_view error) {
  std::lock_guard lock(m);
  for (auto& t : taken_) {
    const std::string& id = t.note.webhook_id;
    if (t.told || std::none_of(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.webhook_id == id; }))
      continue;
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
  const bool known = !sending_.contains(n.webhook_id) && !unsure_.contains(n.webhook_id);
  if (!t.owed) {
    if (recorded_.contains(n.webhook_id))
      log_not_sent(n, t.reason, {});
    else if (known)
      log_not_sent(n, t.reason, why);
    else
      log_not_known(n, t.reason, why);
    return;
  }
  if (recorded_.contains(n.webhook_id))
    fmt::print(stderr, "[webhook dispatch] Webhook {} ({}) recorded as {} once the database answered.\n", n.webhook_id,
               n.webhook_name, t.reason);
  else if (known)
    fmt::print(stderr, "[webhook dispatch] Webhook {} ({}): its owed {} NOT recorded: {}\n", n.webhook_id,
               n.webhook_name, t.reason, why);
  else
    fmt::print(stderr, "[webhook dispatch] Webhook {} ({}): outcome of its owed {} record not known: {}\n",
               n.webhook_id, n.webhook_name, t.reason, why);
}

// Records `outcomes` in one statement (skipping held rows when `skip_locked`); when it fails for
// several, each on its own. Those written go to `recorded_`, those refused to `refused`; the
// rest were held.
void Closing::record(const std::vector<Outcome>& outcomes, bool skip_locked,
                     std::map<std::string, std::string>& refused) {
  if (outcomes.empty()) return;
  for (;;) {
    // A statement that went and whose connection broke with no answer from the server may have
    // landed: its webhooks are not known until another one is answered.
    db::pg::PgResult<std::vector<std::string>> written = std::unexpected(db::pg::PgError{});
    if (auto conn = writer_->acquire(); !conn) {
      written = std::unexpected(conn.error());
    } else {
      {
        std::lock_guard lock(m);
        for (const auto& o : outcomes) sending_.insert(o.webhook_id);
      }
      written = db::app_db::webhooks::record_outcomes(*conn, outcomes, skip_locked);
      std::lock_guard lock(m);
      for (const auto& o : outcomes) {
        sending_.erase(o.webhook_id);
        if (!written && written.error().connection_failed && written.error().sqlstate.empty())
          unsure_.insert(o.webhook_id);
        else
          unsure_.erase(o.webhook_id);
      }
    }
    if (written) {
      std::lock_guard lock(m);
      recorded_.insert(written->begin(), written->end());
      if (!skip_locked)
        for (const auto& o : outcomes)
          if (!recorded_.contains(o.webhook_id)) refused[o.webhook_id] = std::string(kGone);
      return;
    }
    if (auto pause = away::again_after(written.error(), away::kCloseStatement)) {
      if (Clock::now() + *pause < send_by_) {
        std::this_thread::sleep_for(*pause);
        continue;
      }
      std::lock_guard lock(m);
      for (const auto& o : outcomes) {
        faulted_.push_back(o);
        refused[o.webhook_id] = written.error().text();
      }
      return;
    }
    if (outcomes.size() == 1) {
      refused[outcomes.front().webhook_id] = written.error().text();
      return;
    }
    // One refused row must not cost the others their record.
    for (const auto& o : outcomes) record({o}, skip_locked, refused);
    return;
  }
}

void Closing::write() {
  std::vector<Outcome> held;
  std::map<std::string, std::string> refused;
  std::string error;
  try {
    if (!writer_) throw std::runtime_error("no application database");
    auto keep_held = [&](const std::vector<Outcome>& batch) {
      std::lock_guard lock(m);
      for (const auto& o : batch)
        if (!recorded_.contains(o.webhook_id) && !refused.contains(o.webhook_id)) held.push_back(o);
    };
    // The lost events' webhooks are read once the first batch went, without waiting for more.
    bool lost_read = !took_lost();
    for (;;) {
      std::vector<Outcome> batch;
      bool final = false;
      {
        std::unique_lock lock(m);
        if (lost_read) cv_.wait(lock, [this] { return !batches_.empty() || last_; });
        if (!batches_.empty()) {
          batch = std::move(batches_.front());
          batches_.pop_front();
        }
        final = batches_.empty() && last_;
      }
      record(batch, true, refused);
      tell(batch, refused, "");
      keep_held(batch);
      if (!lost_read) {
        lost_read = true;
        auto lost = resolve_lost();
        record(lost, true, refused);
        tell(lost, refused, "");
        keep_held(lost);
        continue;
      }
      if (!final) continue;
      // One record a webhook: the latest place.
      std::map<std::string, Outcome> latest;
      for (auto& o : held)
        if (auto [it, added] = latest.try_emplace(o.webhook_id, o); !added && it->second.stamp.place < o.stamp.place) it->second = o;
      held.clear();
      for (auto& [id, o] : latest) held.push_back(std::move(o));
      record(held, false, refused);
      tell(held, refused, kGone);
      break;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  ended(error);
}

void Closing::ended(std::string_view error) {
  std::lock_guard lock(m);
  if (!error.empty()) {
    for (auto& t : taken_)
      if (!t.told) say(t, error);
    say_lost(error);
  }
  writing_ = false;
  cv_.notify_all();
}

void Closing::wait(Clock::time_point deadline) {
  std::unique_lock lock(m);
  cv_.wait_until(lock, deadline, [this] { return !writing_; });
  // A lost event not told by now: its webhooks' read did not answer, so nothing was written.
  say_lost(kOutOfTime);
  for (auto& t : taken_) {
    if (t.told) continue;
    const std::string& id = t.note.webhook_id;
    say(t, sending_.contains(id) || unsure_.contains(id) ? kNoAnswer : kOutOfTime);
  }
}

std::set<std::string> Closing::recorded() const {
  std::lock_guard lock(m);
  return recorded_;
}

std::vector<Closing::Outcome> Closing::faulted() const {
  std::lock_guard lock(m);
  return faulted_;
}

}  // namespace webhooks
