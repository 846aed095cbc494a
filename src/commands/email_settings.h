// The e-mail settings commands of the settings screen: get_email_settings,
// save_email_settings and test_email_connection, for administrators of the signed-in user's
// current tenant only. Each runs as a task; safe from any worker thread.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_email_settings_commands(shell::Dispatcher& d);

}  // namespace commands
