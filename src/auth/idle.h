// The session's idle clock, which every page of the session shares: the pages report their
// input, and the idle sign-out happens only once none had any for the limit. Also this
// process's launch id, by which a page tells that another process answers it. Defined in
// session.cpp, beside the session slot whose lock guards the last input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace auth {

inline constexpr std::int64_t kDefaultIdleLimitMs = 600'000;

// KESTRELVANE_IDLE_LIMIT_SECONDS (1 to 86400, default 600); `error` says why a value was refused
// (the default applies then).
struct IdleLimit {
  std::int64_t ms = kDefaultIdleLimitMs;
  std::string error;
};
IdleLimit idle_limit_from_env();

// Each of these takes the session slot's lock. A sign-in counts as input. The idle time is
// measured on CLOCK_BOOTTIME, so the time the machine slept counts as time without input.
// Records input in a page of the session `age_ms` ago (a report the page held back), taken as 0
// to `limit_ms`; a later input already recorded stands. Nothing when signed out.
void note_input(std::int64_t age_ms, std::int64_t limit_ms);
// Milliseconds since the session's last input; nothing when signed out.
std::optional<std::int64_t> idle_ms();
// Ends the session when it has had no input for `limit_ms`; true when it did.
bool sign_out_if_idle(std::int64_t limit_ms);

// 32 hex digits, random at each start of the process.
const std::string& launch_id();

}  // namespace auth
