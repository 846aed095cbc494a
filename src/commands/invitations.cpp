/*
 * Lets admins invite people into their tenant and lets the invited accept or decline. Sending and
 * cancelling go through an admin check and use the session's tenant. Answering goes through a
 * check that the invitation, the users row and the verified identity carry the same e-mail
 * address, and it works from any tenant, as the invited user may not belong to the inviting one
 * yet. An invitation is stored before its mail is tried, so it exists even when no mail goes out.
 * Tokens leave these commands only towards admins and in the mailed link.
 */
#include "commands/invitations.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "commands/lanes.h"
#include "commands/team_access.h"
#include "core/settings.h"
#include "core/unicode.h"
#include "crypto/crypto.h"
#include "db/app_db/invitations.h"
#include "db/app_db/settings.h"
#include "db/app_db/tenants.h"
#include "email/send.h"
#include "records/encode.h"

namespace commands {
namespace {

using codec::Json;
using namespace commands::teams;

constexpr std::string_view kOnlyAdminsInvite = "Only admins can invite users";
constexpr std::string_view kOnlyAdminsCancel = "Only admins can cancel invitations";
// Also the answer for an invitation that exists but was accepted or is no longer pending, so the
// caller can't tell these cases apart.
constexpr std::string_view kInvitationNotFound = "Invitation not found";
constexpr std::string_view kNotForYou = "This invitation is not for you";
constexpr std::string_view kVerifyEmail = "Verify your e-mail address before answering invitations";

// Invitations grant one of the known roles, stored in its lower-case form.
kv::Result<std::string> invitation_role(std::string_view role) {
  // Callers store the returned text, not their argument: "Admin" becomes "admin", and "owner" is
  // refused.
  std::string lower = core::lower_text(role);
  if (lower == "admin" || lower == "member" || lower == "viewer") return lower;
  return kv::fail("Role must be admin, member or viewer");
}

// An invitation as `viewer_is_admin` may see it: the token is the secret of the invitation
// link, so it is blanked for everybody else.
Json shown(records::Invitation invitation, bool viewer_is_admin) {
  // The invitation is a by-value copy, so blanking its token changes only what is shown. The field
  // is still encoded, just empty.
  if (!viewer_is_admin) invitation.token.clear();
  return records::encode(invitation);
}

Json shown_list(std::vector<records::Invitation> invitations, bool viewer_is_admin) {
  Json out = Json::array();
  for (auto& i : invitations) out.push_back(shown(std::move(i), viewer_is_admin));
  return out;
}

// Makes text fit for HTML content and for quoted attribute values. It reads the input once and
// writes to a new string, so the "&" of an entity it has written isn't escaped again: `A&B <c>`
// becomes `A&amp;B &lt;c&gt;`. Other bytes are copied as they are, which leaves multi-byte UTF-8
// characters whole.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// For text that ends up in a mail header, where a line break would start a new header line. Each
// character is replaced on its own, so a CR LF pair becomes two spaces.
std::string without_line_breaks(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// The tenant's settings with their secrets opened, when they can send mail.
std::optional<records::EmailSettings> ready_email_settings(const AppState& state, const std::string& tenant_id) {
  auto settings = db::app_db::settings::get_email_settings(*state.app_db.pool, tenant_id);
  // A failed read, disabled mail and a missing key store all give the same empty result, since the
  // caller does nothing in each case.
  if (!settings || !settings->enabled || !state.keystore) return std::nullopt;
  auto key = state.keystore->get_or_create_tenant_key(tenant_id);
  if (!key) return std::nullopt;
  // A secret that can't be decrypted is treated like one that was never stored: both come back
  // empty.
  auto open = [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
    auto plain = crypto::decrypt_stored_value(stored, *key);
    return plain ? *plain : std::nullopt;
  };
  settings->smtp_password = open(settings->smtp_password);
  settings->api_key = open(settings->api_key);
  // Checked after the secrets are opened, so that the decision rests on the values that would
  // really be used. A password that failed to decrypt is already empty at this point.
  if (!settings->is_configured()) return std::nullopt;
  return std::move(*settings);
}

// Best effort: every failure leaves the invitation stored and sends nothing.
void mail_invitation(const AppState& state, const records::Tenant& tenant, const records::User& inviter,
                     const records::Invitation& invitation) {
  auto base = core::env("INVITE_BASE_URL");
  // Without a base address no working link can be built, so no mail is sent. An address with a
  // line break is refused because it would go into the mail's headers.
  if (!base || has_line_break(invitation.email)) return;
  auto settings = ready_email_settings(state, tenant.id);
  if (!settings) return;
  // The token is the last part of the link, so this mail gives its reader what the commands
  // otherwise show only to admins. The names go in raw, because `invitation_mail` does the
  // escaping.
  auto mail = invitation_mail(tenant.name, inviter.first_name + " " + inviter.last_name, invitation.role,
                              *base + "/invite/" + invitation.token);
  (void)email::send_email(*settings, invitation.email, mail.subject, mail.html);
}

kv::Result<Json> send_invitation(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto email = TRY(in.arg<std::string>("email"));
  auto role = TRY(in.arg<std::string>("role"));
  // The admin check comes before the role check, so a caller who isn't an admin gets that refusal
  // whatever role was asked for.
  auto acting = TRY(acting_admin(*state, kOnlyAdminsInvite));
  role = TRY(invitation_role(role));

  auto& pool = *state->app_db.pool;
  auto tenant = TRY(db::app_db::tenants::get_tenant(pool, acting.session.tenant_id));
  // The tenant is needed for its name in the mail. It is read before the invitation is created, so
  // a missing tenant leaves nothing stored.
  if (!tenant) return kv::fail("Tenant not found");
  auto invitation = TRY(db::app_db::invitations::create_invitation(pool, tenant->id, email, role, acting.user.id));
  mail_invitation(*state, *tenant, acting.user, invitation);
  // The caller passed the admin check above, so the token may be shown.
  return shown(std::move(invitation), true);
}

kv::Result<Json> get_pending_invitations(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto session = TRY(guard::load_session_user(state->app_db));
  auto pending = TRY(db::app_db::invitations::get_pending_invitations(*state->app_db.pool, session.tenant_id));
  // Every signed-in user of the tenant may see the list; the session's role decides only whether
  // the tokens are in it.
  return shown_list(std::move(pending), session.role == core::UserRole::Admin);
}

kv::Result<Json> cancel_invitation(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto invitation_id = TRY(in.arg<std::string>("invitationId"));
  auto acting = TRY(acting_admin(*state, kOnlyAdminsCancel));
  // The session's tenant goes along with the id, because the id alone comes from the caller and
  // could belong to another tenant's invitation.
  return TRY(db::app_db::invitations::cancel_invitation(*state->app_db.pool, invitation_id, acting.session.tenant_id));
}

// The session's e-mail address when the identity provider has verified it.
std::optional<std::string> verified_session_email() {
  auto& slot = auth::SessionSlot::instance();
  // Held until the function returns, since `session` is a reference into the shared slot. The
  // address is copied into the result before the lock is released.
  auto lock = slot.lock();
  const auto& session = slot.session();
  // A missing verified claim counts as not verified, so an identity provider that doesn't send it
  // can't be used to answer invitations.
  if (!session || !session->claims.email || !session->claims.email_verified.value_or(false)) return std::nullopt;
  return session->claims.email;
}

kv::Result<Json> get_my_pending_invitations(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  // The user's current tenant doesn't matter here, because the invitations come from other
  // tenants.
  auto acting = TRY(acting_user(*state, guard::For::AnyTenant));
  // Tenant, inviter and role are shown only to the verified owner of the address.
  auto identity_email = verified_session_email();
  if (!identity_email) return kv::fail(std::string(kVerifyEmail));
  const std::string verified = core::lower_text(*identity_email);
  // The query goes by the address in the users row, and the loop then keeps only invitations that
  // match the verified one. If the two addresses differ, the result is an empty array, not an
  // error.
  auto mine = TRY(db::app_db::invitations::get_pending_invitations_for_email(*state->app_db.pool, acting.user.email));
  Json out = Json::array();
  for (auto& d : mine) {
    if (core::lower_text(d.invitation.email) != verified) continue;
    // Blanked even for the addressee, who accepts or declines by invitation id and needs no token.
    d.invitation.token.clear();
    out.push_back(records::encode(d));
  }
  return out;
}

// The invitation addressed to the signed-in user, whose verified identity must carry the
// same address as the users row and the invitation (compared lower-cased).
kv::Result<std::pair<Acting, records::Invitation>> addressed_invitation(const AppState& state,
                                                                        const std::string& invitation_id) {
  auto acting = TRY(acting_user(state, guard::For::AnyTenant));
  auto identity_email = verified_session_email();
  // Tested before the lookup, so a user without a verified address can't find out whether an
  // invitation id exists.
  if (!identity_email) return kv::fail(std::string(kVerifyEmail));
  auto invitation = TRY(db::app_db::invitations::get_invitation(*state.app_db.pool, invitation_id));
  if (!invitation) return kv::fail(std::string(kInvitationNotFound));
  // Both comparisons are needed. The users row ties the invitation to the account that will join,
  // and the verified claim proves that the person signed in owns the address. With a matching row
  // but a different verified address, the answer is "not for you".
  const std::string addressee = core::lower_text(invitation->email);
  if (addressee != core::lower_text(acting.user.email) || addressee != core::lower_text(*identity_email))
    return kv::fail(std::string(kNotForYou));
  return std::pair{std::move(acting), std::move(*invitation)};
}

kv::Result<Json> accept_org_invitation(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto invitation_id = TRY(in.arg<std::string>("invitationId"));
  auto [acting, invitation] = TRY(addressed_invitation(*state, invitation_id));
  // The mark on the loaded record is tested first, which saves the database question for an
  // invitation already accepted.
  if (invitation.accepted_at || !TRY(db::app_db::invitations::is_pending(*state->app_db.pool, invitation_id)))
    return kv::fail(std::string(kInvitationNotFound));
  // Membership and acceptance mark are written in one transaction, which checks again.
  return TRY(db::app_db::invitations::accept_invitation(*state->app_db.pool, invitation_id, acting.user.id,
                                                        acting.user.email));
}

kv::Result<Json> decline_org_invitation(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto invitation_id = TRY(in.arg<std::string>("invitationId"));
  auto [acting, invitation] = TRY(addressed_invitation(*state, invitation_id));
  // Declining passes the same address check as accepting, so nobody can turn down an invitation
  // meant for someone else.
  return TRY(db::app_db::invitations::decline_invitation(*state->app_db.pool, invitation_id, acting.user.email));
}

constexpr std::string_view kNotYourTenant = "Access denied: the organization is not your current organization";

// Stores an invitation without mailing it; an admin can pass on the link with the token in the
// answer. The tenant and inviter arguments are only compared with the session, and the values
// written are the session's own, so a caller can't invite into another tenant or under another
// user's id.
kv::Result<Json> create_invitation(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto tenant_id = TRY(in.arg<std::string>("tenantId"));
  auto email = TRY(in.arg<std::string>("email"));
  auto role = TRY(in.arg<std::string>("role"));
  auto invited_by = TRY(in.arg<std::string>("invitedBy"));
  auto acting = TRY(acting_admin(*state, kOnlyAdminsInvite));
  if (tenant_id != acting.session.tenant_id) return kv::fail(std::string(kNotYourTenant));
  if (invited_by != acting.user.id) return kv::fail("Access denied: invitations are sent in your own name");
  role = TRY(invitation_role(role));
  auto invitation = TRY(db::app_db::invitations::create_invitation(*state->app_db.pool, acting.session.tenant_id,
                                                                   email, role, acting.user.id));
  return shown(std::move(invitation), true);
}

kv::Result<Json> get_tenant_invitations(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto tenant_id = TRY(in.arg<std::string>("tenantId"));
  auto session = TRY(guard::load_session_user(state->app_db));
  // The tenant is named by the caller but must be the session's own. The query then uses the
  // session's value, so the result is the same as that of `get_pending_invitations`.
  if (tenant_id != session.tenant_id) return kv::fail(std::string(kNotYourTenant));
  auto pending = TRY(db::app_db::invitations::get_pending_invitations(*state->app_db.pool, session.tenant_id));
  return shown_list(std::move(pending), session.role == core::UserRole::Admin);
}

}  // namespace

// Builds the subject and body without sending anything. The arguments are expected unescaped; text
// that is already escaped would be escaped twice.
InvitationMail invitation_mail(std::string_view tenant_name, std::string_view inviter_name, std::string_view role,
                               std::string_view link) {
  InvitationMail mail;
  // A subject is plain text, so it isn't HTML-escaped: a tenant called "A & B" keeps its "&" here
  // and gets "&amp;" only in the body.
  mail.subject = without_line_breaks(fmt::format("You've been invited to join {} on Kestrelvane", tenant_name));
  // This is a format string, so literal braces in the style rules must be doubled, and a single
  // one would be read as a placeholder. The four placeholders are filled by name, and the link is
  // used twice. The 7 days are fixed text here, not taken from the invitation, so a change of the
  // lifetime must be made here as well.
  mail.html = fmt::format(
      R"(
<!DOCTYPE html>
<html>
<head>
<style>
body {{ font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; }}
.container {{ max-width: 600px; margin: 0 auto; padding: 20px; }}
.header {{ background: #2563eb; color: white; padding: 20px; border-radius: 8px 8px 0 0; }}
.content {{ background: #f8fafc; padding: 20px; border-radius: 0 0 8px 8px; }}
.button {{ display: inline-block; background: #2563eb; color: white; padding: 12px 24px; text-decoration: none; border-radius: 6px; font-weight: bold; margin: 20px 0; }}
.role {{ background: #e0e7ff; color: #3730a3; padding: 4px 12px; border-radius: 4px; font-weight: 500; }}
</style>
</head>
<body>
<div class="container">
<div class="header">
<h1 style="margin: 0;">⚖️ Kestrelvane</h1>
</div>
<div class="content">
<h2>You're Invited! 🎉</h2>
<p><strong>{inviter}</strong> has invited you to join <strong>{tenant}</strong> on Kestrelvane.</p>
<p>Your role will be: <span class="role">{role}</span></p>
<p>Kestrelvane is a powerful lead management platform for legal professionals. Join your team to start browsing and claiming leads.</p>
<a href="{link}" class="button">Accept Invitation</a>
<p style="color: #64748b; font-size: 14px;">Or copy this link: <code>{link}</code></p>
<hr style="border: none; border-top: 1px solid #e2e8f0; margin: 20px 0;">
<p style="color: #64748b; font-size: 12px;">This invitation expires in 7 days.<br>If you didn't expect this invitation, you can safely ignore this email.</p>
</div>
</div>
</body>
</html>
)",
      fmt::arg("inviter", html_escape(inviter_name)), fmt::arg("tenant", html_escape(tenant_name)),
      fmt::arg("role", html_escape(role)), fmt::arg("link", html_escape(link)));
  return mail;
}

void register_invitation_commands(shell::Dispatcher& d) {
  // Sending can wait on a mail server, so it runs on the mail lane and not as an ordinary task.
  // `create_invitation` sends no mail and stays a task.
  d.add("send_invitation", d.app().lane(kMailLaneName, kMailLane), guarded(send_invitation));
  d.add("get_pending_invitations", shell::Mode::Task, guarded_read(get_pending_invitations));
  d.add("cancel_invitation", shell::Mode::Task, guarded(cancel_invitation));
  d.add("get_my_pending_invitations", shell::Mode::Task, guarded_read(get_my_pending_invitations));
  d.add("accept_org_invitation", shell::Mode::Task, guarded(accept_org_invitation));
  d.add("decline_org_invitation", shell::Mode::Task, guarded(decline_org_invitation));
  d.add("create_invitation", shell::Mode::Task, guarded(create_invitation));
  d.add("get_tenant_invitations", shell::Mode::Task, guarded_read(get_tenant_invitations));
  // A second name for cancelling, with the same handler and so the same admin check.
  d.add("delete_invitation", shell::Mode::Task, guarded(cancel_invitation));
}

}  // namespace commands
