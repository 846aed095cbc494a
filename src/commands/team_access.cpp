/*
 * Loads the acting user in two steps, the session guard and then the users row under the session's
 * user id, and offers small helpers for typed text.
 */
#include "commands/team_access.h"

#include "core/unicode.h"
#include "db/app_db/users.h"

namespace commands::teams {

kv::Result<Acting> acting_user(const AppState& state, guard::For scope) {
  auto session = TRY(guard::load_session_user(state.app_db, scope));
  auto user = TRY(db::app_db::users::get_user(*state.app_db.pool, session.user_id));
  if (!user) return kv::fail(std::string(kUserNotFound));
  return Acting{std::move(session), std::move(*user)};
}

kv::Result<Acting> acting_admin(const AppState& state, std::string_view refusal) {
  auto acting = TRY(acting_user(state));
  // The role tested is the one in the users row just read, not the session's.
  if (acting.user.role != core::UserRole::Admin) return kv::fail(std::string(refusal));
  return acting;
}

std::string trim_text(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Each step moves on by the bytes of one decoded character: "aé" is 3 bytes, pos goes 0, 1, 3,
  // and n ends at 2.
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += core::decode_utf8_at(text, pos).size;
  return n;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace commands::teams
