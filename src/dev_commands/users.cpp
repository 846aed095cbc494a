// dev_create_user, dev_update_user, dev_get_user, the user directory dev_list_users and a
// tenant's member list dev_get_tenant_users.
#include <optional>
#include <string>

#include "app_state.h"
#include "commands/common.h"
#include "db/app_db/dev.h"
#include "dev_commands/mod.h"
#include "guard.h"
#include "records/dev.h"
#include "records/encode.h"

namespace dev_commands {
namespace {

using codec::Json;
namespace dev = db::app_db::dev;

constexpr std::int32_t kDefaultLimit = 50;

// Reads the user back together with the tenant for create, update and get. The caller's `missing`
// text is used only when the query succeeds without finding a row; a query error passes through
// unchanged.
kv::Result<Json> user_or(db::pg::Pool& pool, const std::string& user_id, std::string_view missing) {
  auto user = TRY(dev::get_user_with_tenant(pool, user_id));
  if (!user) return kv::fail(std::string(missing));
  return records::encode(*user);
}

kv::Result<Json> dev_create_user(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto request = TRY(in.arg<records::DevCreateUserRequest>("request"));
  TRY(guard::require_dev_account());
  auto& pool = *state->app_db.pool;
  // The whole request is handed on as decoded, with no trimming or blank check in this handler.
  // Only the id comes back, so the reply needs the second read, which can fail after the creation
  // has succeeded.
  auto id = TRY(dev::create_user(pool, request));
  return user_or(pool, id, "User not found after creation");
}

kv::Result<Json> dev_update_user(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto request = TRY(in.arg<records::DevUpdateUserRequest>("request"));
  TRY(guard::require_dev_account());
  auto& pool = *state->app_db.pool;
  // Role and names go on exactly as they were decoded, unlike the tenant name, which its handler
  // trims first. What an absent field means is settled inside `dev::update_user`.
  TRY(dev::update_user(pool, request.user_id, request.role, request.first_name, request.last_name));
  return user_or(pool, request.user_id, "User not found after update");
}

kv::Result<Json> dev_get_user(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user_id = TRY(in.arg<std::string>("userId"));
  TRY(guard::require_dev_account());
  return user_or(*state->app_db.pool, user_id, "User not found");
}

kv::Result<Json> dev_list_users(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  // An empty optional becomes 50, while an argument that fails to decode ends the command before
  // the account check.
  auto limit = TRY(in.arg<std::optional<std::int32_t>>("limit")).value_or(kDefaultLimit);
  auto offset = TRY(in.arg<std::optional<std::int32_t>>("offset")).value_or(0);
  auto search = TRY(in.arg<std::optional<std::string>>("search"));
  TRY(guard::require_dev_account());
  // Must stay between the defaults and the query: it sees the final limit and offset and stops the
  // command before the directory is read.
  TRY(check_page(limit, offset));
  return records::encode(TRY(dev::list_users(*state->app_db.pool, limit, offset, search)));
}

kv::Result<Json> dev_get_tenant_users(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto tenant_id = TRY(in.arg<std::string>("tenantId"));
  TRY(guard::require_dev_account());
  // Takes no limit or offset, so the whole result is encoded in one reply. The handler does not
  // look the tenant up first, and an empty result is encoded like any other list rather than
  // turned into a "not found" failure.
  return records::encode_list(TRY(dev::get_tenant_users(*state->app_db.pool, tenant_id)));
}

}  // namespace

// Binds each console name to its handler, wrapped by `commands::guarded`. The handlers are local
// to this source, so one left out here cannot be called.
void register_user_commands(shell::Dispatcher& d) {
  d.add("dev_create_user", shell::Mode::Task, commands::guarded(dev_create_user));
  d.add("dev_update_user", shell::Mode::Task, commands::guarded(dev_update_user));
  d.add("dev_get_user", shell::Mode::Task, commands::guarded(dev_get_user));
  d.add("dev_list_users", shell::Mode::Task, commands::guarded(dev_list_users));
  d.add("dev_get_tenant_users", shell::Mode::Task, commands::guarded(dev_get_tenant_users));
}

}  // namespace dev_commands
