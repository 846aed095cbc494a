// The close of the webhook deliveries: the events it took, their lines, and the one writer
// thread that records the webhooks' outcomes on a connection of the close's own. Its rules:
// - The writer uses the pool it is given (the home keeps it at one connection, opened ahead
//   and reopened when lost), so the close never waits for a connection the deliveries hold; it
//   keeps the connection it took for all its statements.
// - Outcomes are handed over in batches; each batch is written at once, skipping the rows
//   another transaction holds; once the last batch is in, the held rows are written in one
//   statement that waits for them. Every write is placed by its event's order, so it may land
//   before or after a delivery's own write on the same row.
// - The lost events (those whose deliveries were never queued) go in the statement of the
//   first batch: it gives each its place from the sequence and its time from the database's
//   clock, reads its organisation's webhooks and records "failed" on each enabled one that
//   subscribes to it, so they cost no round trip of their own.
// - A statement the database does not answer (away, or stopped by the statement time-out, a
//   lock or a deadlock: away.h) is sent again after a pause until the send-by time; then its
//   outcomes are `faulted()` (the home keeps them owed). No statement is sent once the wait
//   ended at the deadline, so a line said then stays true.
// - `taken`, the batches and the flags are guarded by `m`; the writer may outlive the close
//   and the home (it holds only this object and the pool).
//
// The close's steps (`Deliveries::close`, from its start; its deadline 1.5 s later at the exit,
// app/exit.h; send-by = its deadline less 250 ms):
//  1. at once: every queued event is taken (`take`) and its webhook gets one "failed" at the
//     place of its last one; the owed outcomes are handed over beside them (`take_owed` for
//     those no such record stands in for); the lost events (`take_lost`) are those the exit
//     took from their commands and those waiting for their webhooks' read. The writer starts
//     with this first batch and the lost events in one statement.
//  2. until the send-by time: a delivery in flight that is answered hands its outcome over
//     (`take_answer`), a batch of its own behind those before it (on a webhook that had events
//     queued it is an earlier place than the close's "failed", which stands).
//  3. at the send-by time: each delivery in flight on a webhook that had nothing queued and
//     still unanswered is taken (`take`, "the application stopped before its receiver
//     answered") with a "failed" at its place, the last batch; it writes no outcome after. Then
//     the held rows' statement goes, if any row was held.
//  4. at the deadline: `wait` ends, and each event not told yet is told.
//
// Its lines, one for each taken event, answer and owed outcome, and for each lost event with no
// webhook's line (what decides, in this order):
// | the database took the webhook's record (`recorded_`) | event: "... Recorded as failed."; owed: "recorded as {status} once the database answered."; answer: none beyond the delivery's own |
// | a statement carrying it went and no answer came (in flight at the deadline, or cut with no error from the server) | "Outcome of its record as failed not known: {why}"; owed and answer: "outcome of its ... record not known: {why}"; lost: the same after "not sent to its webhooks: {why}" |
// | refused (the row gone, the server's error), away until the send-by time, or out of time | "NOT recorded as failed: {why}"; owed: "its owed {status} NOT recorded: {why}"; answer: "its {status} NOT recorded: {why}"; lost: "not sent to its webhooks: {why}. NOT recorded as failed: {why}" |
// | a lost event that no enabled webhook of its organisation subscribes to | "... not sent: {why}; no webhook subscribes to it." |
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// Why the close records a delivery still in flight at its send-by time.
inline constexpr std::string_view kUnanswered = "the application stopped before its receiver answered";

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

  // An event the close took from its webhook.
  void take(Note note, std::string reason);
  // An outcome owed since the database was away, handed over with the others; its line names
  // the webhook (`note`'s ids and name) and `status`.
  void take_owed(Note note, std::string status);
  // A delivery answered during the close, its outcome `status` handed over next; its line only
  // when the record is not taken.
  void take_answer(Note note, std::string status);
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
  // ran out (or that its record went with no answer), and the writer sends nothing more.
  void wait(Clock::time_point deadline);

  // The webhooks whose record the database took, and the outcomes it could not take because
  // it was away (so far).
  std::set<std::string> recorded() const;
  std::vector<Outcome> faulted() const;

 private:
  enum class Kind { event, owed, answer };
  struct Taken {
    Note note;
    std::string reason;  // an owed outcome's or an answer's: its status
    Kind kind = Kind::event;
    bool told = false;
  };
  struct Lost {
    std::string tenant_id, event, why;
    bool told = false;
    bool went = false;  // a statement carrying it went and had no answer (in flight, or cut)
  };
  using Refused = std::map<std::string, std::string>;
  // One statement's end: its rows, or its error and whether the database was away for it until
  // the send-by time, or it was not sent for want of time (`late`).
  struct Sent {
    db::pg::PgResult<db::app_db::webhooks::Recorded> result;
    bool away = false;
    bool late = false;
  };

  void tell(const std::vector<Outcome>& outcomes, const Refused& refused, std::string_view error);
  // Records `outcomes` and the lost events `lost` (indices in `lost_`) in one statement; the
  // lost events' records join `outcomes`. Written ones go to `recorded_`, refused ones to
  // `refused`; the rest were held.
  void record(std::vector<Outcome>& outcomes, const std::vector<std::size_t>& lost, bool skip_locked,
              Refused& refused);
  // The one statement, sent again after a pause while the database does not answer.
  Sent send(const std::vector<Outcome>& outcomes, const std::vector<std::size_t>& lost, bool skip_locked);
  void ended(std::string_view error);
  // Under `m`: the line of a lost event, not recorded (or not known when its record went) for `why`.
  void say_lost(Lost& l, std::string_view why);
  // Under `m`: its line, recorded, not known or not recorded (`why`), as its webhook's stands.
  void say(Taken& t, std::string_view why);

  std::shared_ptr<db::pg::Pool> writer_;
  std::optional<db::pg::Conn> conn_;  // the writer's, kept between its statements
  const Clock::time_point send_by_;
  mutable std::mutex m;
  std::condition_variable cv_;
  std::vector<Taken> taken_;
  std::vector<Lost> lost_;
  std::deque<std::vector<Outcome>> batches_;
  std::set<std::string> recorded_;
  // Webhooks whose record went in a statement with no answer: in flight now, or cut.
  std::set<std::string> sending_, unsure_;
  std::vector<Outcome> faulted_;
  bool last_ = false;     // no batch comes after those queued
  bool writing_ = false;  // the writer has not ended
  bool over_ = false;     // the wait ended: nothing more is sent
};

}  // namespace webhooks
