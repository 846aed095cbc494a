// dev_create_tenant, dev_update_tenant, dev_get_tenant and the tenant directory dev_list_tenants.
#include <optional>
#include <string>

#include "app_state.h"
#include "commands/common.h"
#include "core/unicode.h"
#include "db/app_db/dev.h"
#include "dev_commands/mod.h"
#include "guard.h"
#include "records/dev.h"

namespace dev_commands {
namespace {

using codec::Json;
namespace dev = db::app_db::dev;

constexpr std::int32_t kDefaultLimit = 50;

// Shared tail of create, update and get: it reads the tenant back by id, so all three answer with
// the same encoded summary. A failed query passes its own error on, while an absent row fails with
// the caller's `missing` text.
kv::Result<Json> summary_or(db::pg::Pool& pool, const std::string& tenant_id, std::string_view missing) {
  auto tenant = TRY(dev::get_tenant_summary(pool, tenant_id));
  if (!tenant) return kv::fail(std::string(missing));
  return records::encode(*tenant);
}

kv::Result<Json> dev_create_tenant(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto request = TRY(in.arg<records::DevCreateTenantRequest>("request"));
  TRY(guard::require_dev_account());
  auto& pool = *state->app_db.pool;
  // Creation yields only the id, and the reply comes from a second call. An error from that
  // read-back therefore does not mean that the creation itself failed.
  auto id = TRY(dev::create_tenant(pool, request.name));
  return summary_or(pool, id, "Tenant not found after creation");
}

kv::Result<Json> dev_update_tenant(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto request = TRY(in.arg<records::DevUpdateTenantRequest>("request"));
  TRY(guard::require_dev_account());
  // A name is stored trimmed; a blank one leaves the name as it is.
  std::optional<std::string> name;
  if (request.name) {
    auto trimmed = core::trim_unicode_space(*request.name);
    // "  Acme " goes on as "Acme"; "   " trims to nothing and leaves the optional unset, just as
    // an absent name does.
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  auto& pool = *state->app_db.pool;
  // Nothing the update returns on success is looked at, so an id without a row at the read-back is
  // reported there.
  TRY(dev::update_tenant(pool, request.tenant_id, name));
  return summary_or(pool, request.tenant_id, "Tenant not found after update");
}

kv::Result<Json> dev_get_tenant(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto tenant_id = TRY(in.arg<std::string>("tenantId"));
  TRY(guard::require_dev_account());
  return summary_or(*state->app_db.pool, tenant_id, "Tenant not found");
}

kv::Result<Json> dev_list_tenants(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  // TRY covers the decoding and `value_or` the optional inside it: a value that cannot be decoded
  // ends the command, an empty optional becomes 50.
  auto limit = TRY(in.arg<std::optional<std::int32_t>>("limit")).value_or(kDefaultLimit);
  auto offset = TRY(in.arg<std::optional<std::int32_t>>("offset")).value_or(0);
  auto search = TRY(in.arg<std::optional<std::string>>("search"));
  TRY(guard::require_dev_account());
  // Runs after the defaults are filled in, so it judges the very numbers the query will use.
  TRY(check_page(limit, offset));
  return records::encode(TRY(dev::list_tenants(*state->app_db.pool, limit, offset, search)));
}

}  // namespace

// The handlers have internal linkage, so these entries are the only way to reach them from
// outside; a new handler needs its own line here.
void register_tenant_commands(shell::Dispatcher& d) {
  d.add("dev_create_tenant", shell::Mode::Task, commands::guarded(dev_create_tenant));
  d.add("dev_update_tenant", shell::Mode::Task, commands::guarded(dev_update_tenant));
  d.add("dev_get_tenant", shell::Mode::Task, commands::guarded(dev_get_tenant));
  d.add("dev_list_tenants", shell::Mode::Task, commands::guarded(dev_list_tenants));
}

}  // namespace dev_commands
