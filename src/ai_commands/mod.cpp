/*
 * Passes the dispatcher first to the letter commands' registration, then to the gender commands'.
 */
#include "ai_commands/mod.h"

#include "ai_commands/letters.h"
#include "cmd/gender_commands.h"

namespace ai_commands {

void register_ai_commands(shell::Dispatcher& d) {
  register_letter_commands(d);
  cmd::gender_commands::register_gender_commands(d);
}

}  // namespace ai_commands
