// Steps shared by the profile, organisation and invitation commands: the acting user read
// after the guard, the administrator check and the typed-text helpers (the exception fence
// is commands/common.h). Safe from any worker thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "records/users.h"

namespace commands::teams {

inline constexpr std::string_view kUserNotFound = "User not found";

// The signed-in user's guard values and users row.
struct Acting {
  guard::SessionUser session;
  records::User user;
};

// The guard ("Not authenticated"), then the users row ("User not found" when it is gone).
kv::Result<Acting> acting_user(const AppState& state, guard::For scope = guard::For::PageTenant);
// acting_user, refusing every role but admin with `refusal`.
kv::Result<Acting> acting_admin(const AppState& state, std::string_view refusal);

// The text without leading and trailing Unicode White_Space.
std::string trim_text(std::string_view text);
// Unicode code points in UTF-8 text.
std::size_t char_count(std::string_view text);
bool has_line_break(std::string_view text);

}  // namespace commands::teams
