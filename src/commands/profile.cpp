/*
 * Reads and changes the signed-in user's profile and the current organisation's details. The two
 * readers go through signed_in_user, which turns "nobody signed in" into a JSON null, while the
 * three writers fail in that case. A writer decodes its arguments, checks the session or the admin
 * role, trims and validates the text, stores it, and answers with the row read back. The user and
 * tenant changed come from the session and never from an argument.
 */
#include "commands/profile.h"

#include <algorithm>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "commands/team_access.h"
#include "db/app_db/tenants.h"
#include "db/app_db/users.h"

namespace commands {
namespace {

using codec::Json;
using namespace commands::teams;

// Counted with char_count, not in bytes. The refusal texts spell out 100 and 200 themselves, so a
// changed limit needs its text changed too.
constexpr std::size_t kMaxNameChars = 100;
constexpr std::size_t kMaxOrganizationNameChars = 200;

// The session's user, or nothing when nobody is signed in; a failing lookup stays an error,
// so an outage never reads as a sign-out.
kv::Result<std::optional<guard::SessionUser>> signed_in_user(const AppState& state, guard::For scope) {
  // Three outcomes: a user, an empty optional when the error's text equals
  // guard::kNotAuthenticated, or the error passed on. The match is on the text, so the guard must
  // return exactly that constant for a signed-out caller.
  auto session = guard::load_session_user(state.app_db, scope);
  if (session) return std::optional<guard::SessionUser>(std::move(*session));
  if (session.error().text == guard::kNotAuthenticated) return std::optional<guard::SessionUser>();
  return kv::fail(std::move(session.error().text));
}

// Answers null both when nobody is signed in and when the session's user has no row; a failed
// lookup is an error.
kv::Result<Json> get_current_user(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto session = TRY(signed_in_user(*state, guard::For::AnyTenant));
  if (!session) return Json(nullptr);
  auto user = TRY(db::app_db::users::get_user(*state->app_db.pool, session->user_id));
  return user ? records::encode(*user) : Json(nullptr);
}

// Asks for the PageTenant scope, since it reads the session's tenant_id, where get_current_user
// needs just the user id and takes any tenant.
kv::Result<Json> get_current_tenant(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto session = TRY(signed_in_user(*state, guard::For::PageTenant));
  if (!session) return Json(nullptr);
  auto tenant = TRY(db::app_db::tenants::get_tenant(*state->app_db.pool, session->tenant_id));
  return tenant ? records::encode(*tenant) : Json(nullptr);
}

kv::Result<Json> update_user_profile(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto first_name = TRY(in.arg<std::string>("firstName"));
  auto last_name = TRY(in.arg<std::string>("lastName"));
  auto session = TRY(guard::load_session_user(state->app_db, guard::For::AnyTenant));

  // Trimming comes first, so a name of blanks counts as empty and surrounding blanks do not count
  // towards the limit.
  first_name = trim_text(first_name);
  last_name = trim_text(last_name);
  if (first_name.empty() || last_name.empty()) return kv::fail("First name and last name are required");
  // A name of exactly 100 characters passes; 101 is refused.
  if (char_count(first_name) > kMaxNameChars || char_count(last_name) > kMaxNameChars)
    return kv::fail("Name cannot exceed 100 characters");

  auto& pool = *state->app_db.pool;
  TRY(db::app_db::users::update_profile(pool, session.user_id, first_name, last_name));
  // Read back so that the answer shows the stored row. No row here means there is no such user,
  // which becomes an error and not null as in get_current_user.
  auto user = TRY(db::app_db::users::get_user(pool, session.user_id));
  if (!user) return kv::fail(std::string(kUserNotFound));
  return records::encode(*user);
}

// The tenant read back after a change.
kv::Result<Json> tenant_after_change(db::pg::Pool& pool, const std::string& tenant_id) {
  // The update has been made before this runs, so an error here does not mean that the change
  // failed.
  auto tenant = TRY(db::app_db::tenants::get_tenant(pool, tenant_id));
  if (!tenant) return kv::fail("Tenant not found");
  return records::encode(*tenant);
}

kv::Result<Json> update_tenant_details(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto name = TRY(in.arg<std::string>("name"));
  auto address = TRY(in.arg<std::optional<std::string>>("address"));
  // Comes after the decoding, so a malformed argument is reported before a lacking admin role. The
  // returned session also names the tenant to change.
  auto acting = TRY(acting_admin(*state, "Only admins can update organization details"));

  name = trim_text(name);
  if (name.empty()) return kv::fail("Organization name is required");
  if (char_count(name) > kMaxOrganizationNameChars)
    return kv::fail("Organization name cannot exceed 200 characters");
  // The name goes into mail subjects; a line break there would start a new header.
  if (has_line_break(name)) return kv::fail("Organization name cannot contain line breaks");
  // A blank address becomes an absent one, so update_details gets the same value for "   " as for
  // no address at all.
  if (address) {
    address = trim_text(*address);
    if (address->empty()) address.reset();
  }

  auto& pool = *state->app_db.pool;
  TRY(db::app_db::tenants::update_details(pool, acting.session.tenant_id, name, address));
  return tenant_after_change(pool, acting.session.tenant_id);
}

// Compares bytes with '0' to '9', so no other kind of digit passes. "123456" is accepted;
// "1234567" fails on its length of 7 and "12345a" on its last character.
bool is_mailer_id(std::string_view text) {
  return (text.size() == 6 || text.size() == 9) &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

kv::Result<Json> update_tenant_mailer_id(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto mailer_id = TRY(in.arg<std::optional<std::string>>("uspsMailerId"));
  auto acting = TRY(acting_admin(*state, "Only admins can update USPS Mailer ID"));

  // Trimmed before the check, so " 123456 " is taken as "123456". A blank text becomes an absent
  // id and skips the digit check, which would refuse it.
  if (mailer_id) {
    mailer_id = trim_text(*mailer_id);
    if (mailer_id->empty())
      mailer_id.reset();
    else if (!is_mailer_id(*mailer_id))
      return kv::fail("USPS Mailer ID must be 6 or 9 digits");
  }

  auto& pool = *state->app_db.pool;
  TRY(db::app_db::tenants::update_mailer_id(pool, acting.session.tenant_id, mailer_id));
  return tenant_after_change(pool, acting.session.tenant_id);
}

}  // namespace

// The two getters are registered with guarded_read, the three commands that store something with
// guarded; a new command should follow the same split.
void register_profile_commands(shell::Dispatcher& d) {
  d.add("get_current_user", shell::Mode::Task, guarded_read(get_current_user));
  d.add("get_current_tenant", shell::Mode::Task, guarded_read(get_current_tenant));
  d.add("update_user_profile", shell::Mode::Task, guarded(update_user_profile));
  d.add("update_tenant_details", shell::Mode::Task, guarded(update_tenant_details));
  d.add("update_tenant_mailer_id", shell::Mode::Task, guarded(update_tenant_mailer_id));
}

}  // namespace commands
