// The AI letter commands: ai_get_placeholders and ai_get_default_prompts (constants, no user),
// ai_generate_letter (one attempt, recorded in the tenant's history) and ai_get_history /
// ai_get_generation (the history, read only). Tenant and user always come from the session;
// each runs as a task.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_letter_commands(shell::Dispatcher& d);
// The letter commands and the gender data commands.
void register_ai_commands(shell::Dispatcher& d);

}  // namespace commands
