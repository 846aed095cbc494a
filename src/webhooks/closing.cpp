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
    for (;;) {
      std::vector<Outcome> batch;
      bool final = false;
      {
        std::unique_lock lock(m);
        cv_.wait(lock, [this] { return !batches_.empty() || last_; });
        if (!batches_.empty()) {
          batch = std::move(batches_.front());
          batches_.pop_front();
        }
        final = batches_.empty() && last_;
      }
      record(batch, true, refused);
      tell(batch, refused, "");
      {
        std::lock_guard lock(m);
        for (const auto& o : batch)
          if (!recorded_.contains(o.webhook_id) && !refused.contains(o.webhook_id)) held.push_back(o);
      }
      if (!final) continue;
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
  if (!error.empty())
    for (auto& t : taken_)
      if (!t.told) say(t, error);
  writing_ = false;
  cv_.notify_all();
}

void Closing::wait(Clock::time_point deadline) {
  std::unique_lock lock(m);
  cv_.wait_until(lock, deadline, [this] { return !writing_; });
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
