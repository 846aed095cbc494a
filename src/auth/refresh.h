// The background session refresh: a timer on the App's worker pool that, every 30 seconds for
// the life of the process, renews a session that expires within 300 seconds and tells the
// pages with "auth:session-refreshed" or, when it cannot, "auth:session-expired".
#pragma once

#include <memory>

#include "auth/session.h"
#include "db/app_db/mod.h"
#include "shell/app.h"

namespace auth {

void start_session_refresh_task(shell::App& app, std::shared_ptr<AuthManager> auth, db::app_db::AppDatabase app_db);

// One pass of the task, on the calling thread.
void refresh_session_once(shell::App& app, const AuthConfig& config);

}  // namespace auth
