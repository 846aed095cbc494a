// The address-validation commands: validate_address, validate_addresses_bulk and
// validate_addresses_parallel. Registered before serving.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_validation_commands(shell::Dispatcher& d);

}  // namespace commands
