// The tenant's saved lead searches: create_saved_search, get_saved_searches and
// delete_saved_search; creation and deletion are announced to the tenant's webhooks. Each
// needs a signed-in user and runs as a task.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_saved_searches_commands(shell::Dispatcher& d);

}  // namespace commands
