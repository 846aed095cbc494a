// The process: settings, the loopback host, the window or headless serving, the setup hook
// and the start-up thread that builds AppState, and the table of every command name.
#pragma once

#include <memory>
#include <string>

#include "app/app_state.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/dispatcher.h"

namespace app {

// Runs the program; returns the process exit code.
int run(int argc, char** argv);

// Builds the state from the settings: both databases concurrently, data directory, key
// store, gender database, webhook client, sign-in settings and the session refresh.
kv::Result<std::shared_ptr<AppState>> init_backend(shell::App& app);

// Runs init_backend and reports: registers the state, then "backend-ready"; or stores the
// failure, then "backend-init-failed". Once ready, the recounts owed later in the database are
// left to this process to run when due (storage::quota::run_owed_later_recounts).
void backend_init_task(shell::App& app, std::shared_ptr<BackendStatus> status);

// Registers every command this build answers.
void register_commands(shell::Dispatcher& dispatcher);

}  // namespace app
