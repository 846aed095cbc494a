/*
 * Registers the operator commands, adding the access check itself and leaving the rest to the
 * tenant, user and invitation groups. It also holds the page check, which reports the first bound
 * broken.
 */
#include "dev_commands/mod.h"

#include <fmt/format.h>

#include "commands/common.h"
#include "guard.h"

namespace dev_commands {
namespace {

// True for an operator account; every refusal, whatever its reason, is false.
kv::Result<codec::Json> dev_check_access(shell::Invocation&) { return codec::Json(guard::require_dev_account().has_value()); }

}  // namespace

kv::Result<void> check_page(std::int32_t limit, std::int32_t offset) {
  // Both ends are allowed: a limit of 0 or of exactly kMaxPageSize passes.
  if (limit < 0 || limit > kMaxPageSize)
    return kv::fail(fmt::format("Limit must be between 0 and {}, not {}", kMaxPageSize, limit));
  if (offset < 0) return kv::fail(fmt::format("Offset must not be negative, not {}", offset));
  return {};
}

void register_dev_commands(shell::Dispatcher& d) {
  d.add("dev_check_access", shell::Mode::Task, commands::guarded(dev_check_access));
  register_tenant_commands(d);
  register_user_commands(d);
  register_invitation_commands(d);
}

}  // namespace dev_commands
