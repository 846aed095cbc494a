// The close of the webhook deliveries: the events it took, their lines, and the one writer
// thread that records the webhooks' outcomes on a connection of the close's own. Its rules:
// - The writer uses the pool it is given (the home keeps it at one connection, opened ahead
//   and reopened when lost), so the close never waits for a connection the deliveries hold.
// - Outcomes are handed over in batches; each batch is written at once, skipping the rows
//   another transaction holds; once the last batch is in, the held rows are written in one
//   statement that waits for them. Every write is placed by its event's order, so it may land
//   before or after a delivery's own write on the same row.
// - A statement refused because the database is away is sent again after a pause (away.h) until
//   the send-by time; then its outcomes are `faulted()` (the home keeps them owed).
// - `taken`, the batches and the flags are guarded by `m`; the writer may outlive the close
//   and the home (it holds only this object and the pool). Each taken event and each owed
//   outcome handed over gets one line: recorded only once the database took its webhook's
//   record; "not known" when a statement carrying it went and no answer came (a connection cut,
//   rows still held at the deadline), since it may have landed; else NOT recorded.
// - A lost event (one whose deliveries were never queued) has its tenant's webhooks read on the
//   writer's connection right after the first batch, its place taken in that read; each
//   enabled webhook that subscribes to it is taken as an event with a "failed" record. A lost
//   event whose webhooks could not be read by the send-by time gets one line saying it was not
//   recorded, and one with no such webhook a line saying so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/webhooks.h"
#include "db/pg/pool.h"

namespace webhooks {

// What the lines about one delivery name (never its secret).
struct Note {
  std::string tenant_id, event, webhook_id, webhook_name;
};

// Why a record changed no row.
inline constexpr std::string_view kGone = "the webhook no longer exists";

// "[webhook dispatch] Event ... not sent to webhook ...: reason"
std::string not_sent(const Note& n, std::string_view reason);
// Its line with ". Recorded as failed." when `error` is empty, else ". NOT recorded as failed: error".
void log_not_sent(const Note& n, std::string_view reason, std::string_view error);
// Its line when its record went to the database and no answer came: ". Outcome of its record as
// failed not known: why".
void log_not_known(const Note& n, std::string_view reason, std::string_view why);

class Closing {
 public:
  using Clock = std::chrono::steady_clock;
  using Outcome = db::app_db::webhooks::Outcome;

  Closing(std::shared_ptr<db::pg::Pool> writer, Clock::time_point send_by);

  // An event the close took from its webhook (before the writer starts).
  void take(Note note, std::string reason);
  // An outcome owed since the database was away, handed over with the others; its line names
  // the webhook (`note`'s ids and name) and `status`.
  void take_owed(Note note, std::string status);
  bool took_any() const;
  // An event lost before its deliveries were queued (before the writer starts); `why` is its
  // lines' reason.
  void take_lost(std::string tenant_id, std::string event, std::string why);
  bool took_lost() const;
  // Outcomes to record, in the order handed over; `final` says no batch follows.
  void hand_over(std::vector<Outcome> outcomes, bool final = false);
  // Runs the writer on a thread of its own; false when no thread can be had (run `write()`).
  bool start(const std::shared_ptr<Closing>& self);
  void write();
  // Waits for the writer until `deadline`; then tells each event not yet told that the time
  // ran out.
  void wait(Clock::time_point deadline);

  // The webhooks whose record the database took, and the outcomes it could not take because
  // it was away (so far).
  std::set<std::string> recorded() const;
  std::vector<Outcome> faulted() const;

 private:
  struct Taken {
    Note note;
    std::string reason;
    bool told = false;
    bool owed = false;  // an owed outcome; `reason` is its status
  };
  void tell(const std::vector<Outcome>& outcomes, const std::map<std::string, std::string>& refused,
            std::string_view error);
  void record(const std::vector<Outcome>& outcomes, bool skip_locked, std::map<std::string, std::string>& refused);
  void ended(std::string_view error);
  // The records of the lost events, from their tenants' webhooks read now (each lost event not
  // recorded for want of that read is told so).
  std::vector<Outcome> resolve_lost();
  // Under `m`: the line of each lost event not yet told, NOT recorded for `why`.
  void say_lost(std::string_view why);
  // Under `m`: its line, recorded, not known or not recorded (`why`), as its webhook's stands.
  void say(Taken& t, std::string_view why);

  std::shared_ptr<db::pg::Pool> writer_;
  const Clock::time_point send_by_;
  mutable std::mutex m;
  std::condition_variable cv_;
  std::vector<Taken> taken_;
  struct Lost {
    std::string tenant_id, event, why;
    bool told = false;
  };
  std::vector<Lost> lost_;
  std::deque<std::vector<Outcome>> batches_;
  std::set<std::string> recorded_;
  // Webhooks whose record went in a statement with no answer: in flight now, or cut.
  std::set<std::string> sending_, unsure_;
  std::vector<Outcome> faulted_;
  bool last_ = false;     // no batch comes after those queued
  bool writing_ = false;  // the writer has not ended
};

}  // namespace webhooks
