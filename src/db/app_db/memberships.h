// Rows of `user_tenants`: a user's memberships, the primary mark and the current tenant.
// Reads run one parameterised statement; writes that span statements run in one transaction.
// Safe from any worker thread.
#pragma once

#include <string_view>
#include <vector>

#include "db/app_db/mod.h"
#include "records/users.h"

namespace db::app_db::memberships {

// Creates the membership, or updates the user's existing one in that tenant (role text
// unchanged, joined_at now). With `is_primary` the user's other memberships lose the mark in
// the same transaction; without it an existing primary mark is kept. Returns the stored row
// (its own id) with the tenant's name, empty when the tenant has none.
DbResult<records::UserTenant> add_membership(pg::Pool& pool, std::string_view user_id, std::string_view tenant_id,
                                             std::string_view role, bool is_primary);
// The same inside the caller's transaction; commits nothing.
DbResult<records::UserTenant> add_membership(pg::Transaction& tx, std::string_view user_id,
                                             std::string_view tenant_id, std::string_view role, bool is_primary);

// The user's memberships whose tenant exists: the primary first, then by joined_at.
DbResult<std::vector<records::UserTenant>> get_user_tenants(pg::Pool& pool, std::string_view user_id);

// Moves the primary mark to the user's membership in the tenant and makes it the current
// tenant, all in one transaction. NotFound, changing nothing, when there is no such membership.
DbResult<void> set_primary_tenant(pg::Pool& pool, std::string_view user_id, std::string_view tenant_id);

// The tenant's members by first and last name, each with its role in this tenant; the
// password hash is not read (always absent).
DbResult<std::vector<records::User>> get_tenant_members(pg::Pool& pool, std::string_view tenant_id);

}  // namespace db::app_db::memberships
