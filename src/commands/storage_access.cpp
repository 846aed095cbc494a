/*
 * Turns an invocation into a Caller first, since the path check, the settings row and the provider
 * all take one: for its user, its database pool or its command name in the log.
 */
#include "commands/storage_access.h"

#include "db/app_db/storage.h"
#include "storage/paths.h"
#include "storage/permissions.h"

namespace commands::storage_access {

kv::Result<Caller> caller(shell::Invocation& in) {
  Caller c;
  c.command = in.name();
  c.state = TRY(in.state<AppState>());
  c.user = TRY(guard::load_session_user(c.state->app_db));
  return c;
}

kv::Result<void> permit(const Caller& c, std::string_view path, std::string_view action) {
  TRY(answer(c, storage::check_path(path)));
  TRY(answer(c, storage::check_path_permission(path, c.user.user_id, c.user.role, action)));
  return {};
}

// Only a missing row is refused here; a row with enabled false is returned as it is, for the
// command to judge.
kv::Result<records::TenantStorageSettings> settings(const Caller& c) {
  auto row = TRY(db::app_db::storage::get_storage_settings(*c.state->app_db.pool, c.user.tenant_id));
  if (!row) return kv::fail(std::string(kNotEnabled));
  return std::move(*row);
}

kv::Result<storage::Provider> provider(const Caller& c, const records::TenantStorageSettings& row) {
  return answer(c, storage::make_provider(row));
}

}  // namespace commands::storage_access
