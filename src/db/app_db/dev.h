// The operator console's statements over every tenant and user, whatever the caller's own
// tenant: tenant and user summaries, the two directories and a tenant's member list. Each
// function runs on the pool it is given (a multi-statement write in one transaction); a read
// that finds nothing is an empty optional. Safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"
#include "records/dev.h"

namespace db::app_db::dev {

// Inserts a tenant with a new id, the name unchanged and one clock reading as both times;
// no membership. Returns the new id.
DbResult<std::string> create_tenant(pg::Pool& pool, std::string_view name);
// Sets the name when one is given (no statement otherwise); rows changed are not examined.
DbResult<void> update_tenant(pg::Pool& pool, std::string_view tenant_id, const std::optional<std::string>& name);
// The tenant with its membership and claimed-lead counts.
DbResult<std::optional<records::AdminTenantSummary>> get_tenant_summary(pg::Pool& pool, std::string_view tenant_id);

// Inserts an active user with a new id and the request's texts unchanged; no membership.
// Returns the new id.
DbResult<std::string> create_user(pg::Pool& pool, const records::DevCreateUserRequest& request);
// Writes the given fields of the user row (role, first name, last name) together or not at
// all; rows changed are not examined, and nothing runs when no field is given.
DbResult<void> update_user(pg::Pool& pool, std::string_view user_id, const std::optional<std::string>& role,
                           const std::optional<std::string>& first_name, const std::optional<std::string>& last_name);
// The user with the user row's own role and the name of its current tenant.
DbResult<std::optional<records::AdminUser>> get_user_with_tenant(pg::Pool& pool, std::string_view user_id);

// One page of the directories, newest first (created_at text descending), with the total of
// rows matching `search`: a substring of the lower-cased tenant name, or of the user's
// lower-cased e-mail, first or last name ("%" and "_" act as wildcards). Limit and offset
// are bound as parameters; the database refuses negative ones. Users of equal created_at come
// in descending id order.
DbResult<records::AdminTenantList> list_tenants(pg::Pool& pool, std::int32_t limit, std::int32_t offset,
                                                const std::optional<std::string>& search);
DbResult<records::AdminUserList> list_users(pg::Pool& pool, std::int32_t limit, std::int32_t offset,
                                            const std::optional<std::string>& search);

// The tenant's members by membership, each with that membership's role and its own current
// tenant, ordered by first name, then last name. Empty for an unknown tenant.
DbResult<std::vector<records::AdminUser>> get_tenant_users(pg::Pool& pool, std::string_view tenant_id);

// Removes the invitation with this id whatever its tenant and state; true when a row went.
DbResult<bool> delete_invitation(pg::Pool& pool, std::string_view invitation_id);

}  // namespace db::app_db::dev
