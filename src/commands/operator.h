// The operator console's commands (names begin with dev_): `dev_check_access`, which answers
// anyone, and the tenant, user and invitation commands, which decode their arguments, then
// refuse every caller but an operator account before any statement runs. Each runs as a task.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

// Registers every dev_ command.
void register_dev_commands(shell::Dispatcher& d);

}  // namespace commands
