// The background session refresh: a timer on the worker pool that runs for the life of the
// process.
#pragma once

#include <memory>

#include "auth/session.h"
#include "db/app_db/mod.h"
#include "shell/app.h"

namespace auth {

void start_session_refresh_task(shell::App& app, std::shared_ptr<AuthManager> auth, db::app_db::AppDatabase app_db);

}  // namespace auth
