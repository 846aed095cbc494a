// A user's organisations: create_organization, get_user_tenants, switch_tenant and
// get_team_members. The current tenant lives on the users row, so a switch takes effect with
// the next command. Each runs as a task on the worker pool.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_organization_commands(shell::Dispatcher& d);

}  // namespace commands
