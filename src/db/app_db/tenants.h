// Rows of the `tenants` table. Each function runs one parameterised statement on the pool it
// is given; a read that finds nothing is an empty optional. Safe from any worker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/app_db/mod.h"
#include "records/users.h"

namespace db::app_db::tenants {

// The tenant with this id; times and mailer id exactly as stored.
DbResult<std::optional<records::Tenant>> get_tenant(pg::Pool& pool, std::string_view tenant_id);

// Inserts a tenant with a new id, the name unchanged and now as both times; no address and
// no mailer id. Returns the record built from those values.
DbResult<records::Tenant> create_tenant(pg::Pool& pool, std::string_view name);
// The same inside the caller's transaction; commits nothing.
DbResult<records::Tenant> create_tenant(pg::Transaction& tx, std::string_view name);

// Sets name, address (NULL when absent) and updated_at = now; other columns are kept.
DbResult<void> update_details(pg::Pool& pool, std::string_view tenant_id, std::string_view name,
                              const std::optional<std::string>& address);
// Sets usps_mailer_id (NULL when absent) and updated_at = now; other columns are kept.
DbResult<void> update_mailer_id(pg::Pool& pool, std::string_view tenant_id,
                                const std::optional<std::string>& usps_mailer_id);

}  // namespace db::app_db::tenants
