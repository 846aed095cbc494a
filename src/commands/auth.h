// The session commands of the front end: auth_login, auth_get_session, auth_is_authenticated,
// auth_logout, auth_idle_logout and auth_session_clock (the session's idle clock and the
// process's launch id). Those that may wait on the identity provider run on its lane.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_auth_commands(shell::Dispatcher& d);

}  // namespace commands
