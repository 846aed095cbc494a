// The webhook commands of the settings screen: create_webhook, get_webhooks, update_webhook,
// delete_webhook and test_webhook. All work on the signed-in user's tenant and are for
// administrators only (they read or set secrets); each runs as a task.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_webhook_commands(shell::Dispatcher& d);

}  // namespace commands
