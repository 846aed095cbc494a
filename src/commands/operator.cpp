// The operator console's commands. Every command but dev_check_access opens the same way:
// the state, its arguments in the order named, then the operator check, so no statement runs
// for any other caller. dev_send_invitation only stores the invitation; its token is never
// logged.
#include "commands/operator.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "core/unicode.h"
#include "db/app_db/dev.h"
#include "db/app_db/invitations.h"
#include "db/app_db/tenants.h"
#include "records/dev.h"
#include "records/encode.h"

namespace commands {
namespace {

using codec::Json;
using State = std::shared_ptr<AppState>;
namespace dev = db::app_db::dev;
namespace invitations = db::app_db::invitations;

// The largest directory page a caller may ask for, and the page size when none is given.
constexpr std::int32_t kMaxPageSize = 1000;
constexpr std::int32_t kDefaultLimit = 50;

// The arguments under `name, rest...`, decoded in that order; the first one that fails is
// the answer.
template <class First, class... Rest>
kv::Result<std::tuple<First, Rest...>> read_args(shell::Invocation& in, std::string_view name, auto... rest) {
  std::tuple<First> first{TRY(in.arg<First>(name))};
  if constexpr (sizeof...(Rest) == 0) {
    return first;
  } else {
    return std::tuple_cat(std::move(first), TRY(read_args<Rest...>(in, rest...)));
  }
}

// Every operator command's opening: the state, the arguments of types T under `names`, then
// the refusal of every caller but an operator account.
template <class... T>
kv::Result<std::tuple<State, T...>> open(shell::Invocation& in, auto... names) {
  auto state = TRY(in.state<AppState>());
  auto args = TRY(read_args<T...>(in, names...));
  TRY(guard::require_dev_account());
  return std::tuple_cat(std::tuple<State>{std::move(state)}, std::move(args));
}

// A page size from 0 to kMaxPageSize and an offset of 0 or more, else a text saying which.
kv::Result<void> check_page(std::int32_t limit, std::int32_t offset) {
  if (limit < 0 || limit > kMaxPageSize)
    return kv::fail(fmt::format("Limit must be between 0 and {}, not {}", kMaxPageSize, limit));
  if (offset < 0) return kv::fail(fmt::format("Offset must not be negative, not {}", offset));
  return {};
}

// The row `found` encoded, or `missing` as the error when there is none.
template <class T, class E>
kv::Result<Json> encode_or(kv::Result<std::optional<T>, E> found, std::string_view missing) {
  auto row = TRY(std::move(found));
  if (!row) return kv::fail(std::string(missing));
  return records::encode(*row);
}

std::string normalised(std::string_view text) { return core::lower_text(core::trim_unicode_space(text)); }

// True for an operator account; every refusal, whatever its reason, is false.
kv::Result<Json> dev_check_access(shell::Invocation&) { return Json(guard::require_dev_account().has_value()); }

// A directory page (dev_list_tenants, dev_list_users): `limit`, `offset` and `search`, the page
// bounds checked after the operator check, then `list` reads the page.
template <auto list>
kv::Result<Json> dev_list(shell::Invocation& in) {
  auto [state, limit, offset, search] = TRY((open<std::optional<std::int32_t>, std::optional<std::int32_t>,
                                                  std::optional<std::string>>(in, "limit", "offset", "search")));
  const auto page_limit = limit.value_or(kDefaultLimit), page_offset = offset.value_or(0);
  TRY(check_page(page_limit, page_offset));
  return records::encode(TRY(list(*state->app_db.pool, page_limit, page_offset, search)));
}

kv::Result<Json> dev_create_tenant(shell::Invocation& in) {
  auto [state, request] = TRY(open<records::DevCreateTenantRequest>(in, "request"));
  auto& pool = *state->app_db.pool;
  auto id = TRY(dev::create_tenant(pool, request.name));
  return encode_or(dev::get_tenant_summary(pool, id), "Tenant not found after creation");
}

kv::Result<Json> dev_update_tenant(shell::Invocation& in) {
  auto [state, request] = TRY(open<records::DevUpdateTenantRequest>(in, "request"));
  // A name is stored as sent, like a created one; a blank one is refused.
  if (request.name && core::trim_unicode_space(*request.name).empty())
    return kv::fail("Organization name is required");
  auto& pool = *state->app_db.pool;
  TRY(dev::update_tenant(pool, request.tenant_id, request.name));
  return encode_or(dev::get_tenant_summary(pool, request.tenant_id), "Tenant not found after update");
}

kv::Result<Json> dev_get_tenant(shell::Invocation& in) {
  auto [state, tenant_id] = TRY(open<std::string>(in, "tenantId"));
  return encode_or(dev::get_tenant_summary(*state->app_db.pool, tenant_id), "Tenant not found");
}

kv::Result<Json> dev_create_user(shell::Invocation& in) {
  auto [state, request] = TRY(open<records::DevCreateUserRequest>(in, "request"));
  auto& pool = *state->app_db.pool;
  auto id = TRY(dev::create_user(pool, request));
  return encode_or(dev::get_user_with_tenant(pool, id), "User not found after creation");
}

kv::Result<Json> dev_update_user(shell::Invocation& in) {
  auto [state, request] = TRY(open<records::DevUpdateUserRequest>(in, "request"));
  auto& pool = *state->app_db.pool;
  TRY(dev::update_user(pool, request.user_id, request.role, request.first_name, request.last_name));
  return encode_or(dev::get_user_with_tenant(pool, request.user_id), "User not found after update");
}

kv::Result<Json> dev_get_user(shell::Invocation& in) {
  auto [state, user_id] = TRY(open<std::string>(in, "userId"));
  return encode_or(dev::get_user_with_tenant(*state->app_db.pool, user_id), "User not found");
}

kv::Result<Json> dev_get_tenant_users(shell::Invocation& in) {
  auto [state, tenant_id] = TRY(open<std::string>(in, "tenantId"));
  return records::encode_list(TRY(dev::get_tenant_users(*state->app_db.pool, tenant_id)));
}

kv::Result<Json> dev_list_tenant_invitations(shell::Invocation& in) {
  auto [state, tenant_id] = TRY(open<std::string>(in, "tenantId"));
  return records::encode_list(TRY(invitations::get_pending_invitations(*state->app_db.pool, tenant_id)));
}

kv::Result<Json> dev_send_invitation(shell::Invocation& in) {
  auto [state, tenant_id, email, role] =
      TRY((open<std::string, std::string, std::string>(in, "tenantId", "email", "role")));
  // The operator's own user row is the inviter.
  auto inviter = TRY(guard::load_session_user(state->app_db, guard::For::AnyTenant));

  email = normalised(email);
  if (email.empty()) return kv::fail("Email is required");
  role = normalised(role);
  if (role != "admin" && role != "member") return kv::fail("Role must be 'admin' or 'member'");

  auto& pool = *state->app_db.pool;
  auto tenant = TRY(db::app_db::tenants::get_tenant(pool, tenant_id));
  if (!tenant) return kv::fail("Tenant not found");
  auto pending = TRY(invitations::get_pending_invitations(pool, tenant_id));
  if (std::any_of(pending.begin(), pending.end(),
                  [&](const records::Invitation& i) { return core::lower_text(i.email) == email; }))
    return kv::fail(fmt::format("An invitation for {} is already pending", email));

  auto invitation = TRY(invitations::create_invitation(pool, tenant_id, email, role, inviter.user_id));
  return records::encode(records::DevInvitationResult{std::move(invitation), tenant->name});
}

kv::Result<Json> dev_cancel_invitation(shell::Invocation& in) {
  auto [state, invitation_id] = TRY(open<std::string>(in, "invitationId"));
  return Json(TRY(dev::delete_invitation(*state->app_db.pool, invitation_id)));
}

}  // namespace

void register_dev_commands(shell::Dispatcher& d) {
  d.add("dev_check_access", shell::Mode::Task, guarded_read(dev_check_access));
  d.add("dev_create_tenant", shell::Mode::Task, guarded(dev_create_tenant));
  d.add("dev_update_tenant", shell::Mode::Task, guarded(dev_update_tenant));
  d.add("dev_get_tenant", shell::Mode::Task, guarded_read(dev_get_tenant));
  d.add("dev_list_tenants", shell::Mode::Task, guarded_read(dev_list<dev::list_tenants>));
  d.add("dev_create_user", shell::Mode::Task, guarded(dev_create_user));
  d.add("dev_update_user", shell::Mode::Task, guarded(dev_update_user));
  d.add("dev_get_user", shell::Mode::Task, guarded_read(dev_get_user));
  d.add("dev_list_users", shell::Mode::Task, guarded_read(dev_list<dev::list_users>));
  d.add("dev_get_tenant_users", shell::Mode::Task, guarded_read(dev_get_tenant_users));
  d.add("dev_list_tenant_invitations", shell::Mode::Task, guarded_read(dev_list_tenant_invitations));
  d.add("dev_send_invitation", shell::Mode::Task, guarded(dev_send_invitation));
  d.add("dev_cancel_invitation", shell::Mode::Task, guarded(dev_cancel_invitation));
}

}  // namespace commands
