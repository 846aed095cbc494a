// Rows of `tenant_storage_settings` and `storage_usage`, one of each per tenant. Each function
// runs its statements one at a time on the pool it is given, outside any transaction; a read
// that finds nothing is an empty optional. Safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/app_db/mod.h"
#include "records/storage.h"

namespace db::app_db::storage {

// The tenant's settings row; provider read through its stored text, NULL enabled as false.
DbResult<std::optional<records::TenantStorageSettings>> get_storage_settings(pg::Pool& pool,
                                                                             std::string_view tenant_id);
// The tenant's usage row.
DbResult<std::optional<records::StorageUsage>> get_storage_usage(pg::Pool& pool, std::string_view tenant_id);
// The tenant's usage row, first inserted with zero counters when there is none. Two first
// calls at once both succeed: the insert yields to an existing row and the row is read back.
DbResult<records::StorageUsage> get_or_create_storage_usage(pg::Pool& pool, std::string_view tenant_id);
// Adds the deltas in one statement, each counter kept between 0 and the column's limit
// (2147483647), and returns the row afterwards; a row gone by then is NotFound.
DbResult<records::StorageUsage> update_storage_usage(pg::Pool& pool, std::string_view tenant_id,
                                                     std::int64_t byte_delta, std::int64_t file_delta);
// Replaces both counters with a recount's totals (kept inside the same range) and stamps
// last_calculated_at and updated_at with now; returns the row afterwards.
DbResult<records::StorageUsage> set_storage_usage(pg::Pool& pool, std::string_view tenant_id, std::int64_t bytes,
                                                  std::int64_t files);

// The hosted-storage row of an enabled tenant (new id, folder "tenants/{id}", provider columns
// NULL, both times now), written with upsert_storage_settings.
DbResult<records::TenantStorageSettings> create_default_storage_settings(pg::Pool& pool, std::string_view tenant_id);
// Inserts the row, or on an existing row of the tenant replaces everything but id, tenant_id
// and created_at; both time parameters are now. Returns the row as given.
DbResult<records::TenantStorageSettings> upsert_storage_settings(pg::Pool& pool,
                                                                 const records::TenantStorageSettings& row);

}  // namespace db::app_db::storage
