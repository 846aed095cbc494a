// The tenant's usage counters, moved by uploads, export uploads and deletions, and recounted
// from a listing of the tenant's area when storage is enabled, when a change of them failed,
// when the status finds the last count older than a day or a recount owed, and once more when a
// request of a change whose outcome is unknown can no longer land (owed in the database with its
// time, so that a process started later runs it when the first one has ended). A change of
// the area (its store write and counter update) runs inside an AreaChange, which has a row of
// its own naming this process while it is under way; the process marks itself alive while it
// has one. A recount writes only when no change began, moved the counters or ended while it
// listed, and no change of a live process is under way, in this process or another (the check
// is in the database). Safe from any worker thread.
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
// How long a recount that failed waits before a status read tries again.
inline constexpr std::chrono::minutes kRetryFailedRecount{10};
// While it has changes under way, a process marks itself alive this often; one that has not
// marked itself for kProcessGoneAfter is taken as gone, and its changes as ended.
inline constexpr std::chrono::seconds kMarkAliveEvery{30};
inline constexpr std::chrono::seconds kProcessGoneAfter{120};
// For tests: other periods than the two above.
void set_liveness_periods(std::chrono::milliseconds mark_every, std::chrono::seconds gone_after);
// How long after it was sent a store request whose outcome is unknown may still be carried out:
// the store takes a signed request only while its X-Amz-Date is at most 15 minutes off the
// store's clock, and a store whose clock is more than 15 minutes behind ours refuses every
// request. A change with such a request is recounted again this long after it ended.
inline constexpr std::chrono::minutes kRequestMayLandFor{30};
// For tests: another period than the one above, for changes ending afterwards.
void set_request_may_land_for(std::chrono::milliseconds period);
// An older build's process counts its changes under way in the usage row itself and stamps
// the row while it changes the area; such a mark holds recounts off as a live change does,
// until its stamp is this old: then it is taken as ended, as that build takes it.
inline constexpr std::chrono::minutes kOlderBuildMarkGoneAfter{15};

// Adds the deltas (64-bit, kept inside the columns' range); a database failure is ApiError
// with the database error's text, and leaves a recount owed by the change under way on this
// thread, if any. Inside a change whose row another process ended (it took this process for
// gone and may have counted what this change stored), nothing is added and a recount is owed.
StorageResult<void> update_usage(db::pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                 std::int64_t file_delta);

// A change of the tenant's area under way, begun before its store write; it ends when
// destroyed. A counter update that failed, or a recount asked for on its thread while it is
// under way, leaves a recount owed, run once it has ended; so does an end that finds its row
// removed by another process (which took this one for gone and may have counted its store
// write half done). Lives on one thread, and not
// longer than the pool it was begun with.
class AreaChange {
 public:
  // Runs the recount owed when the change ends, unless it ends inside another change of the
  // tenant (which then owes it); without one the recount stays owed for the next status read.
  using RunOwed = std::function<void()>;

  AreaChange(AreaChange&& other) noexcept;
  AreaChange& operator=(AreaChange&&) = delete;
  ~AreaChange();

  // Leaves a recount owed, run once this change has ended.
  void owe_recount() { owed_ = true; }
  // A store request whose outcome is unknown: the store may have made the change, or may still
  // make it later. Leaves a recount owed, run once this change has ended, and a second one owed
  // in the database from kRequestMayLandFor after that, run by this process then, by any
  // process started meanwhile, or by the first status read of any process once it is due.
  void owe_recounts_for_unknown_outcome() { owed_ = recount_later_ = true; }
  // Passes a store request's result on; a failure whose outcome is unknown owes the recounts.
  template <class T>
  StorageResult<T> settle(StorageResult<T> r) {
    if (!r && r.error().outcome_unknown) owe_recounts_for_unknown_outcome();
    return r;
  }
  bool recount_owed() const { return owed_; }
  // The innermost change of the tenant under way on this thread, or null.
  static AreaChange* innermost_on_this_thread(std::string_view tenant_id);

 private:
  friend StorageResult<AreaChange> begin_change(db::pg::Pool&, std::string_view, RunOwed);
  friend StorageResult<void> update_usage(db::pg::Pool&, std::string_view, std::int64_t, std::int64_t);
  AreaChange(db::pg::Pool& pool, std::string_view tenant_id, std::string id, RunOwed run_owed);

  db::pg::Pool* pool_;
  std::string tenant_id_;
  std::string id_;
  RunOwed run_owed_;
  AreaChange* outer_ = nullptr;  // the change of the same tenant this one is inside, if any
  bool owed_ = false;
  bool recount_later_ = false;
};
// A database failure is ApiError with its text; then nothing may be written to the store.
// The pool must be held by a shared_ptr (it is kept while the process marks itself alive).
StorageResult<AreaChange> begin_change(db::pg::Pool& pool, std::string_view tenant_id, AreaChange::RunOwed run_owed = {});

// Replaces the counters with the files and bytes a listing of the tenant's whole area finds and
// stamps last_calculated_at, unless the area changed while it listed: then the row stays as it
// was, a recount is owed, and the answer is ApiError; so it is, without a listing, while a live
// change of the tenant is under way. Any failure is logged on stderr.
StorageResult<records::StorageUsage> recount(db::pg::Pool& pool, std::string_view tenant_id,
                                             const StorageBackend& provider);

// True when the row was never counted, its stamp does not read, or its last count is older
// than kRecountAfter.
bool is_stale(const records::StorageUsage& usage, core::TimePoint now);

// Queues a job somewhere else; false when it cannot take one now.
using Post = std::function<bool(std::function<void()>)>;
// A recount through `post`, unless one of the tenant runs in this process or one failed less
// than kRetryFailedRecount ago; a refused post is tried again by a later call. Never waits for
// the recount.
void recount_in_background(std::shared_ptr<db::pg::Pool> pool, const records::TenantStorageSettings& settings,
                           const Post& post);
// How long a status read waits for the recount owed later once it is due, and how many such
// reads may wait at once (one more answers at once).
inline constexpr std::chrono::seconds kStatusWaitsForRecount{30};
inline constexpr int kStatusReadsWaiting = 2;
// For tests: another wait than the one above.
void set_status_wait_for_recount(std::chrono::milliseconds wait);
// recount_in_background when the row is stale by the database's clock or a recount is owed (a recount owed later
// counts once due; before that, this process runs it when due), and no live change of the
// tenant is under way (the recount is then left to a later call). A database failure is logged.
// When the recount owed later is due, this waits for the tenant's recount in this process to
// end (up to kStatusWaitsForRecount, while at most kStatusReadsWaiting wait) and answers true
// once none runs: the row is then to be read again. False when the row stands as it was read.
bool recount_in_background_if_due(std::shared_ptr<db::pg::Pool> pool, const records::TenantStorageSettings& settings,
                                  const records::StorageUsage& usage, const Post& post);

// How many of the recounts owed later a process finds in the database at its start.
inline constexpr std::int64_t kOwedLaterAtStart = 1000;
// At a process's start: the recounts owed later in the database (of tenants whose storage is
// enabled, the earliest due first, at most kOwedLaterAtStart; the rest wait for their status
// reads) run in this process when due, as its own do. A database failure is logged.
void run_owed_later_recounts(std::shared_ptr<db::pg::Pool> pool);

}  // namespace storage::quota
