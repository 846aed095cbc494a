// The storage commands: listing, transfer, file management, enabling and status of the
// tenant's storage area, and the export upload of bytes sent by the front end.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_storage_commands(shell::Dispatcher& d);

}  // namespace commands
