// The delivery home's one rule for a database that does not answer: away
// (`db::pg::database_away`) or a statement it stopped for a reason of the moment
// (`PgError::interrupted`: the statement time-out, a lock not had in time, a deadlock, a lack of
// resources). Neither is an answer, the receiver's or the row's, but a fault of ours to wait
// out, so the step that met it is tried again after a pause for as long as its owner may wait
// (a delivery and an owed outcome while the home lives, a statement of the close until its
// send-by time). Each pause is named by what waits through it. Pure; safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "db/pg/pool.h"
#include "db/pg/sqlstate.h"

namespace webhooks::away {

// A pause from `first`, doubled each time the database is still away, up to `last`.
struct Pause {
  std::chrono::milliseconds first, last;
  // The pause after `previous` (zero: none yet).
  constexpr std::chrono::milliseconds after(std::chrono::milliseconds previous) const {
    return previous.count() == 0 ? first : std::min(previous * 2, last);
  }
};

// A delivery whose webhook's row could not be read takes its turn again after this.
inline constexpr Pause kRowRead{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
// An event whose tenant's webhooks could not be read is read again after this.
inline constexpr Pause kSubscriberRead{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
// The owed outcomes are written again after this.
inline constexpr Pause kOwedOutcomes{std::chrono::milliseconds(200), std::chrono::milliseconds(2000)};
// A statement of the close is sent again after this, until the close's send-by time.
inline constexpr Pause kCloseStatement{std::chrono::milliseconds(100), std::chrono::milliseconds(100)};

// True when `error` says the database did not answer, so the step is to be tried again.
inline bool met(const db::pg::PgError& error) { return db::pg::database_away(error) || error.interrupted; }

// The pause before the step that failed with `error` is tried again, `previous` being its last
// pause; nothing when the error is not the database's absence (it is the step's answer).
inline std::optional<std::chrono::milliseconds> again_after(const db::pg::PgError& error, const Pause& pause,
                                                           std::chrono::milliseconds previous = {}) {
  if (!met(error)) return std::nullopt;
  return pause.after(previous);
}

}  // namespace webhooks::away
