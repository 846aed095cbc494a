// The operator console's commands (names begin with dev_): `dev_check_access`, which answers
// anyone, and the tenant, user and invitation commands, which decode their arguments, then
// refuse every caller but an operator account before any statement runs. Each runs as a task.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "shell/dispatcher.h"

namespace dev_commands {

// Registers every dev_ command.
void register_dev_commands(shell::Dispatcher& d);

// The largest directory page a caller may ask for.
inline constexpr std::int32_t kMaxPageSize = 1000;
// A page size from 0 to kMaxPageSize and an offset of 0 or more, else a text saying which.
kv::Result<void> check_page(std::int32_t limit, std::int32_t offset);

void register_tenant_commands(shell::Dispatcher& d);
void register_user_commands(shell::Dispatcher& d);
void register_invitation_commands(shell::Dispatcher& d);

}  // namespace dev_commands
