// The signed-in user's own record and organisation: get_current_user, get_current_tenant,
// update_user_profile, and the administrators' update_tenant_details and
// update_tenant_mailer_id. Each runs as a task on the worker pool.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_profile_commands(shell::Dispatcher& d);

}  // namespace commands
