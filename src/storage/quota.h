// The tenant's usage counters, moved by uploads, export uploads and deletions, and recounted
// from a listing of the tenant's area when storage is enabled, when a change of them failed,
// and when the status finds the last count older than a day or a recount owed. A change of
// the area (its store write and counter update) runs inside a Change, and a recount writes
// only when no change began, moved the counters or ended while it listed, in this process or
// another (the check is in the database). Safe from any worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "db/pg/pool.h"
#include "records/storage.h"
#include "storage/backend.h"

namespace storage::quota {

// How old a count may be before a status read recounts.
inline constexpr std::chrono::hours kRecountAfter{24};
// How long a recount that failed or was not written waits before a status read tries again.
inline constexpr std::chrono::minutes kRetryFailedRecount{10};
// A change still in flight that was last seen this long ago is taken as abandoned (its
// process gone): it no longer keeps recounts from writing.
inline constexpr std::chrono::minutes kChangeAbandonedAfter{15};

// Adds the deltas (64-bit, kept inside the columns' range); a database failure is ApiError
// with the database error's text.
StorageResult<void> update_usage(db::pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                 std::int64_t file_delta);
// update_usage; when it fails, the counters are recounted before its error is answered (inside
// a Change: when the Change ends).
StorageResult<void> update_usage_or_recount(db::pg::Pool& pool, std::string_view tenant_id,
                                            const StorageBackend& provider, std::int64_t byte_delta,
                                            std::int64_t file_delta);

// A change of the tenant's area under way, begun before its store write; it ends when
// destroyed. A counter update that failed or a recount asked for on its thread while it is
// under way leaves a recount owed, run once it has ended. Lives on one thread, and not
// longer than the pool and provider it was begun with.
class Change {
 public:
  Change(Change&& other) noexcept;
  Change& operator=(Change&&) = delete;
  ~Change();

 private:
  friend StorageResult<Change> begin_change(db::pg::Pool&, std::string_view, const StorageBackend&);
  friend struct Open;
  Change(db::pg::Pool& pool, std::string_view tenant_id, const StorageBackend& provider);

  db::pg::Pool* pool_;
  std::string tenant_id_;
  const StorageBackend* provider_;
  Change* outer_ = nullptr;  // the change of the same tenant this one is inside, if any
  bool owed_ = false;
};
// A database failure is ApiError with its text; then nothing may be written to the store.
StorageResult<Change> begin_change(db::pg::Pool& pool, std::string_view tenant_id, const StorageBackend& provider);

// Replaces the counters with the files and bytes a listing of the tenant's whole area finds and
// stamps last_calculated_at, unless the area changed while it listed: then the row stays as it
// was, a recount is owed, and the answer is ApiError. Any failure is logged on stderr.
StorageResult<records::StorageUsage> recount(db::pg::Pool& pool, std::string_view tenant_id,
                                             const StorageBackend& provider);

// True when the row was never counted, its stamp does not read, or its last count is older
// than kRecountAfter.
bool is_stale(const records::StorageUsage& usage, core::TimePoint now);

// Queues a job somewhere else; false when it cannot take one now.
using Post = std::function<bool(std::function<void()>)>;
// When the row is stale or a recount is owed, a recount through `post`, unless one of the
// tenant runs in this process or one failed less than kRetryFailedRecount ago; a refused post
// is tried again by a later call. Never waits for the recount. A database failure is logged.
void recount_in_background_if_due(std::shared_ptr<db::pg::Pool> pool, const records::TenantStorageSettings& settings,
                                  const records::StorageUsage& usage, const Post& post);

}  // namespace storage::quota
