// The analytics commands (shared catalogue figures through the result cache, no session) and
// the dashboard statistics of the caller's tenant.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_analytics_commands(shell::Dispatcher& d);

}  // namespace commands
