// The session commands of the front end: auth_login, auth_get_session, auth_is_authenticated
// and auth_logout. Each runs as a task on the worker pool.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_auth_commands(shell::Dispatcher& d);

}  // namespace commands
