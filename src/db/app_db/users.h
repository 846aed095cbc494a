// Rows of `users` with the role of the current membership, and the identity-provider mapping
// of `zitadel_mappings`. Each function runs one parameterised statement on the pool it is
// given; a read that finds nothing is an empty optional. Safe from any worker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/app_db/mod.h"
#include "records/users.h"

namespace db::app_db::users {

// The user with this id; its role is the membership's in its current tenant, else users.role.
DbResult<std::optional<records::User>> get_user(pg::Pool& pool, std::string_view user_id);

// The local id mapped to an identity-provider id with this entity type ("user" or "org").
DbResult<std::optional<std::string>> get_mapped_local_id(pg::Pool& pool, std::string_view zitadel_id,
                                                         std::string_view entity_type);
// get_mapped_local_id with entity type "user".
DbResult<std::optional<std::string>> get_local_user_id(pg::Pool& pool, std::string_view zitadel_id);

// Sets the user's first and last name and updated_at = now. Rows changed are not examined.
DbResult<void> update_profile(pg::Pool& pool, std::string_view user_id, std::string_view first_name,
                              std::string_view last_name);

// Decodes row `row` of a statement whose first twelve columns are the User fields in order.
DbResult<records::User> user_from_row(const pg::Rows& rows, int row);

}  // namespace db::app_db::users
