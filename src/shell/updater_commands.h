// The update service's commands: "plugin:updater|check" and
// "plugin:updater|download_and_install" (progress as "updater:download-progress" events).
// Registration only; the commands run as tasks.
#pragma once

#include "shell/dispatcher.h"

namespace shell {

void register_updater_commands(Dispatcher& d);

}  // namespace shell
