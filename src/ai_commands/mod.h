// Registration of every command of the AI letters and the gender data.
#pragma once

#include "shell/dispatcher.h"

namespace ai_commands {

// The letter commands and the gender data commands.
void register_ai_commands(shell::Dispatcher& d);

}  // namespace ai_commands
