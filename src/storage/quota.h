// The tenant's usage counters, moved by uploads, export uploads and deletions, and recounted
// from a listing of the tenant's area when storage is enabled, when a change of them failed,
// and when the status finds the last count older than a day. Safe from any worker thread:
// each change is one UPDATE in the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/time.h"
#include "db/pg/pool.h"
#include "records/storage.h"
#include "storage/backend.h"

namespace storage::quota {

// How old a count may be before a status read recounts.
inline constexpr std::chrono::hours kRecountAfter{24};
// How long a recount that failed waits before a status read tries it again.
inline constexpr std::chrono::minutes kRetryFailedRecount{10};

// Adds the deltas (64-bit, kept inside the columns' range); a database failure is ApiError
// with the database error's text.
StorageResult<void> update_usage(db::pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                 std::int64_t file_delta);
// update_usage; when it fails, the counters are recounted before its error is answered.
StorageResult<void> update_usage_or_recount(db::pg::Pool& pool, std::string_view tenant_id,
                                            const StorageBackend& provider, std::int64_t byte_delta,
                                            std::int64_t file_delta);

// Replaces the counters with the files and bytes a listing of the tenant's whole area finds and
// stamps last_calculated_at. A failure is logged on stderr and leaves the row as it was.
StorageResult<records::StorageUsage> recount(db::pg::Pool& pool, std::string_view tenant_id,
                                             const StorageBackend& provider);

// True when the row was never counted or its last count is older than kRecountAfter.
bool is_stale(const records::StorageUsage& usage, core::TimePoint now);
// A stale row recounted, unless a recount of the tenant is running in this process or failed
// less than kRetryFailedRecount ago; the row as given when none runs or it fails.
records::StorageUsage recount_if_stale(db::pg::Pool& pool, const records::TenantStorageSettings& settings,
                                       records::StorageUsage usage);

}  // namespace storage::quota
