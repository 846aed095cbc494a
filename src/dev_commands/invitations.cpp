// A tenant's pending invitations for operators: dev_list_tenant_invitations,
// dev_send_invitation (stored only; no mail goes out) and dev_cancel_invitation. Tokens in
// the answers are never logged.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "app_state.h"
#include "commands/common.h"
#include "core/unicode.h"
#include "db/app_db/dev.h"
#include "db/app_db/invitations.h"
#include "db/app_db/tenants.h"
#include "dev_commands/mod.h"
#include "guard.h"
#include "records/dev.h"
#include "records/encode.h"

namespace dev_commands {
namespace {

using codec::Json;
namespace invitations = db::app_db::invitations;

// Emails and roles both pass through here, so " Admin " is accepted as "admin".
std::string normalised(std::string_view text) { return core::lower_text(core::trim_unicode_space(text)); }

kv::Result<Json> dev_list_tenant_invitations(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto tenant_id = TRY(in.arg<std::string>("tenantId"));
  // A refused account returns here, before the database is asked for the invitations.
  TRY(guard::require_dev_account());
  return records::encode_list(TRY(invitations::get_pending_invitations(*state->app_db.pool, tenant_id)));
}

kv::Result<Json> dev_send_invitation(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto tenant_id = TRY(in.arg<std::string>("tenantId"));
  auto email = TRY(in.arg<std::string>("email"));
  auto role = TRY(in.arg<std::string>("role"));
  TRY(guard::require_dev_account());
  // The operator's own user row is the inviter.
  auto inviter = TRY(guard::load_session_user(state->app_db));

  // From here on only the normalised text is used: for the empty check, the duplicate check and
  // the stored row. An email of nothing but white space therefore counts as missing.
  email = normalised(email);
  if (email.empty()) return kv::fail("Email is required");
  role = normalised(role);
  if (role != "admin" && role != "member") return kv::fail("Role must be 'admin' or 'member'");

  auto& pool = *state->app_db.pool;
  // The lookup turns an unknown tenant id into a clear refusal, and its name goes into the answer.
  auto tenant = TRY(db::app_db::tenants::get_tenant(pool, tenant_id));
  if (!tenant) return kv::fail("Tenant not found");
  auto pending = TRY(invitations::get_pending_invitations(pool, tenant_id));
  // The stored email is lowered as well, so a pending invitation written in capitals still blocks
  // a second one. Only this tenant's pending invitations are compared; the same email may be
  // invited by another tenant.
  if (std::any_of(pending.begin(), pending.end(),
                  [&](const records::Invitation& i) { return core::lower_text(i.email) == email; }))
    return kv::fail(fmt::format("An invitation for {} is already pending", email));

  auto invitation = TRY(invitations::create_invitation(pool, tenant_id, email, role, inviter.user_id));
  // The invitation is moved into the result, so it must not be read after this.
  return records::encode(records::DevInvitationResult{std::move(invitation), tenant->name});
}

kv::Result<Json> dev_cancel_invitation(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto invitation_id = TRY(in.arg<std::string>("invitationId"));
  TRY(guard::require_dev_account());
  // The invitation id alone selects what is deleted, and the answer is whatever delete_invitation
  // reports.
  return Json(TRY(db::app_db::dev::delete_invitation(*state->app_db.pool, invitation_id)));
}

}  // namespace

// The names given here are those the dispatcher knows the commands by, so renaming one also
// changes what callers must send. Each handler is wrapped in commands::guarded.
void register_invitation_commands(shell::Dispatcher& d) {
  d.add("dev_list_tenant_invitations", shell::Mode::Task, commands::guarded(dev_list_tenant_invitations));
  d.add("dev_send_invitation", shell::Mode::Task, commands::guarded(dev_send_invitation));
  d.add("dev_cancel_invitation", shell::Mode::Task, commands::guarded(dev_cancel_invitation));
}

}  // namespace dev_commands
