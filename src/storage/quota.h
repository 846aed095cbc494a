// The tenant's usage counters, moved by uploads, export uploads and deletions. Safe from any
// worker thread: each change is one UPDATE in the database.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/pg/pool.h"
#include "storage/backend.h"

namespace storage::quota {

// Adds the deltas (64-bit, kept inside the columns' range); a database failure is ApiError
// with the database error's text.
StorageResult<void> update_usage(db::pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                 std::int64_t file_delta);

}  // namespace storage::quota
