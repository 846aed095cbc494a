// The background session refresh: a timer on the App's worker pool that, every 30 seconds for
// the life of the process, has the identity lane renew a session that expires within 300
// seconds and tell the pages with "auth:session-refreshed" or, when it cannot,
// "auth:session-expired". Renewals of one refresh token share one request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "auth/tokens.h"
#include "db/app_db/mod.h"
#include "shell/app.h"

namespace auth {

// Everything that waits on the identity provider (sign-in, a session read that renews,
// sign-out, the refresh pass) runs on this lane.
inline constexpr std::string_view kIdentityLaneName = "identity";
inline const shell::LaneSpec kIdentityLane{4, 16, "Too many sign-in requests are running; please try again shortly."};

// The renewal with this refresh token; a caller that asks while one is in flight waits for
// that request and gets its answer. Thread-safe.
AuthResult<TokenResponse> shared_renewal(const AuthConfig& config, const std::string& refresh_token);

void start_session_refresh_task(shell::App& app, std::shared_ptr<AuthManager> auth, db::app_db::AppDatabase app_db);

// One pass of the task, on the calling thread.
void refresh_session_once(shell::App& app, const AuthConfig& config);

}  // namespace auth
