// The export-rule commands: get_export_rules, create_export_rule, update_export_rule,
// toggle_export_rule, reorder_export_rules and delete_export_rule run as tasks on the signed-in
// user's tenant; test_export_rule reads no stored data and runs as a task too, since a
// template's expansion may take a while before its cap.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_export_rule_commands(shell::Dispatcher& d);

}  // namespace commands
