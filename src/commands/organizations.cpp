/*
 * Creates organisations, lists the caller's, switches between them and lists the members of the
 * current one. Each handler loads the session user first and works from its user id or tenant id,
 * so a caller cannot act for another user. Creation writes through one transaction, while a switch
 * is checked against the caller's memberships, stored, and then reported to the guard before the
 * tenant is read back.
 */
#include "commands/organizations.h"

#include <algorithm>
#include <string>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/team_access.h"
#include "db/app_db/memberships.h"
#include "db/app_db/tenants.h"
#include "records/encode.h"

namespace commands {
namespace {

using codec::Json;
using namespace commands::teams;

// One text for three cases in switch_tenant: not a member, membership gone meanwhile, and no
// tenant row. The caller cannot tell from it whether a foreign tenant exists.
constexpr std::string_view kTenantNotFound = "Tenant not found";

// The new tenant and its founder's admin membership are stored together or not at all.
kv::Result<Json> create_organization(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto name = TRY(in.arg<std::string>("name"));
  // Founding an organisation does not use the session's tenant, hence the AnyTenant scope;
  // get_team_members, which reads session.tenant_id, keeps the default one.
  auto session = TRY(guard::load_session_user(state->app_db, guard::For::AnyTenant));
  // The name goes into mail subjects; a line break there would start a new header.
  if (has_line_break(name)) return kv::fail("Organization name cannot contain line breaks");

  // Both inserts must be given tx, not the pool, or they would fall outside the transaction. A TRY
  // that fails below returns before the commit.
  auto tx = TRY(state->app_db.pool->begin());
  auto tenant = TRY(db::app_db::tenants::create_tenant(tx, name));
  TRY(db::app_db::memberships::add_membership(tx, session.user_id, tenant.id, "admin", false));
  TRY(tx.commit());
  return records::encode(tenant);
}

kv::Result<Json> get_user_tenants(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto session = TRY(guard::load_session_user(state->app_db, guard::For::AnyTenant));
  return records::encode_list(TRY(db::app_db::memberships::get_user_tenants(*state->app_db.pool, session.user_id)));
}

kv::Result<Json> switch_tenant(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto tenant_id = TRY(in.arg<std::string>("tenantId"));
  auto session = TRY(guard::load_session_user(state->app_db, guard::For::AnyTenant));
  auto& pool = *state->app_db.pool;

  auto memberships = TRY(db::app_db::memberships::get_user_tenants(pool, session.user_id));
  const bool member = std::any_of(memberships.begin(), memberships.end(),
                                  [&](const records::UserTenant& m) { return m.tenant_id == tenant_id; });
  if (!member) return kv::fail(std::string(kTenantNotFound));

  // Can still fail with NotFound although the list above held the tenant, so that case gets the
  // same text as a non-member's.
  auto switched = db::app_db::memberships::set_primary_tenant(pool, session.user_id, tenant_id);
  if (!switched) {
    // The membership went away since it was listed; nothing was changed.
    if (switched.error().kind == db::app_db::DbError::Kind::NotFound) return kv::fail(std::string(kTenantNotFound));
    return std::unexpected(kv::Error(switched.error()));
  }
  // Answers still being computed for the earlier tenant are not given.
  guard::tenant_switched(session.user_id, tenant_id);
  // The switch is stored by now, so an error from here on does not undo it.
  auto tenant = TRY(db::app_db::tenants::get_tenant(pool, tenant_id));
  if (!tenant) return kv::fail(std::string(kTenantNotFound));
  return records::encode(*tenant);
}

// Takes no tenant argument: the members listed are those of the session's tenant.
kv::Result<Json> get_team_members(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto session = TRY(guard::load_session_user(state->app_db));
  return records::encode_list(
      TRY(db::app_db::memberships::get_tenant_members(*state->app_db.pool, session.tenant_id)));
}

}  // namespace

void register_organization_commands(shell::Dispatcher& d) {
  d.add("create_organization", shell::Mode::Task, guarded(create_organization));
  d.add("get_user_tenants", shell::Mode::Task, guarded_read(get_user_tenants));
  d.add("switch_tenant", shell::Mode::Task, guarded(switch_tenant));
  d.add("get_team_members", shell::Mode::Task, guarded_read(get_team_members));
}

}  // namespace commands
