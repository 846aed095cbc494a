// Rows of `tenant_storage_settings` and `storage_usage`, one of each per tenant. Each function
// runs its statements one at a time on the pool it is given, outside any transaction; a read
// that finds nothing is an empty optional. Safe from any worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Every counted change of the area bumps the row's change number in the statement that moves its
// counters; a change of the area under way also has a row of its own in `storage_changes`,
// naming its process, from before its store write until it ends (both bump the number). A
// process marks itself alive in `storage_processes` while it has changes under way; a change
// whose process has not marked itself for `dead_after` is dead. A recount writes its totals
// only when the number has not moved since it read it and no live change is under way. An
// older build's process counts its changes under way in the row itself (changes_in_flight,
// stamped in change_seen_at); they count as live until the stamp is `older_dead_after` old.
// A recount may also be owed later (recount_due_at, the database's clock): once a request of a
// change whose outcome is unknown can no longer land.

// Adds the deltas in one statement, each counter kept between 0 and the column's limit
// (2147483647), bumps the change number and returns the row afterwards; a row gone by then is
// NotFound.
DbResult<records::StorageUsage> update_storage_usage(pg::Pool& pool, std::string_view tenant_id,
                                                     std::int64_t byte_delta, std::int64_t file_delta);
// As update_storage_usage, inside the change `change_id`: nothing is added, and the answer is
// none, once the change's row is gone (another process ended it). The usage row is locked
// before the change's row is read, so a recount that removes the row meanwhile is seen.
DbResult<std::optional<records::StorageUsage>> update_storage_usage_in_change(pg::Pool& pool,
                                                                              std::string_view tenant_id,
                                                                              std::string_view change_id,
                                                                              std::int64_t byte_delta,
                                                                              std::int64_t file_delta);
// A change `change_id` of the area begun by process `process_id` (the usage row inserted first
// when missing), the process marked alive in the same statement.
DbResult<void> begin_storage_change(pg::Pool& pool, std::string_view tenant_id, std::string_view change_id,
                                    std::string_view process_id);
// The change ended: its row removed; `owed`, or a row already gone (another process took the
// change as dead and removed it), leaves a recount owed. `recount_again_after` leaves one owed
// that long from now as well (the later of that and one already owed later). True when the row
// was already gone.
DbResult<bool> end_storage_change(pg::Pool& pool, std::string_view tenant_id, std::string_view change_id, bool owed,
                                  std::optional<std::chrono::milliseconds> recount_again_after = std::nullopt);
// Marks the process alive now.
DbResult<void> mark_process_alive(pg::Pool& pool, std::string_view process_id);
// Leaves a recount owed.
DbResult<void> owe_storage_recount(pg::Pool& pool, std::string_view tenant_id);

// What a recount reads before it lists: the change number, whether a recount is due besides
// the stamp (owed, a recount owed later whose time has come, or a dead change left behind),
// whether a live change is under way, how long until the recount owed later is due (zero
// or less once it is; none when none is owed later) and the database's clock at the read.
struct RecountMark {
  std::int64_t change_number = 0;
  bool owed = false;
  bool busy = false;
  std::optional<std::chrono::milliseconds> due_in;
  std::chrono::system_clock::time_point read_at;
  bool later_recount_due() const { return due_in && due_in->count() <= 0; }
};
DbResult<RecountMark> get_recount_mark(pg::Pool& pool, std::string_view tenant_id, std::chrono::seconds dead_after,
                                       std::chrono::seconds older_dead_after);
// The tenants whose storage is enabled and whose usage owes a recount later, the earliest due
// first, at most `limit` of them; each with how long until it is due (zero or less once it is).
struct RecountOwedLater {
  std::string tenant_id;
  std::chrono::milliseconds due_in{0};
};
DbResult<std::vector<RecountOwedLater>> get_recounts_owed_later(pg::Pool& pool, std::int64_t limit);
// Replaces both counters with a recount's totals (kept inside the same range), stamps
// last_calculated_at and updated_at with the database's now and clears the recount owed, when
// the change number is still `mark` and no live change is under way; the dead changes of the
// tenant go with the write (and processes not alive for a day), and so do an older build's dead
// ones.
// `later_due`: the mark was read once the recount owed later was due; the write then clears
// it too and bumps the change number, so that a recount that read its mark earlier writes
// nothing. The row afterwards, or nothing when it was not written.
DbResult<std::optional<records::StorageUsage>> set_storage_usage(pg::Pool& pool, std::string_view tenant_id,
                                                                 std::int64_t bytes, std::int64_t files,
                                                                 std::int64_t mark, bool later_due,
                                                                 std::chrono::seconds dead_after,
                                                                 std::chrono::seconds older_dead_after);

// The hosted-storage row of an enabled tenant (new id, folder "tenants/{id}", provider columns
// NULL, both times now), written with upsert_storage_settings.
DbResult<records::TenantStorageSettings> create_default_storage_settings(pg::Pool& pool, std::string_view tenant_id);
// Inserts the row, or on an existing row of the tenant replaces everything but id, tenant_id
// and created_at; both time parameters are now. Returns the row as given.
DbResult<records::TenantStorageSettings> upsert_storage_settings(pg::Pool& pool,
                                                                 const records::TenantStorageSettings& row);

}  // namespace db::app_db::storage
