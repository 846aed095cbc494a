#include "storage/quota.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "db/app_db/storage.h"

namespace storage::quota {
namespace {

// Tenants being recounted in the background, and when a tenant's last such recount failed.
std::mutex g_m;
std::set<std::string, std::less<>> g_running;
std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> g_failed_at;
// Changes of this process whose end the database refused, by tenant: ended by a later status read.
std::map<std::string, int, std::less<>> g_unended;

// The innermost change under way on this thread, by tenant.
thread_local std::map<std::string, Change*, std::less<>> t_open;

StorageError db_error(const db::app_db::DbError& e) { return StorageError::api_error(e.text()); }

void log_not_recounted(std::string_view tenant_id, const StorageError& e) {
  fmt::print(stderr, "[storage] usage of tenant {} not recounted: {}\n", tenant_id, log_text(e));
}

// Ends the changes the database refused to end before, each leaving a recount owed; false
// while one still cannot be ended.
bool end_unended(db::pg::Pool& pool, std::string_view tenant_id) {
  std::lock_guard lock(g_m);
  auto it = g_unended.find(tenant_id);
  if (it == g_unended.end()) return true;
  for (; it->second > 0; --it->second)
    if (!db::app_db::storage::end_storage_change(pool, tenant_id, true)) return false;
  g_unended.erase(it);
  return true;
}

}  // namespace

// Access to the thread's open changes for the functions outside the class.
struct Open {
  static Change* of(std::string_view tenant_id) {
    auto it = t_open.find(tenant_id);
    return it == t_open.end() ? nullptr : it->second;
  }
  static void owe(Change* c) { c->owed_ = true; }
};

Change::Change(db::pg::Pool& pool, std::string_view tenant_id, const StorageBackend& provider)
    : pool_(&pool), tenant_id_(tenant_id), provider_(&provider), outer_(Open::of(tenant_id)) {
  t_open[tenant_id_] = this;
}

Change::Change(Change&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      tenant_id_(std::move(other.tenant_id_)),
      provider_(other.provider_),
      outer_(other.outer_),
      owed_(other.owed_) {
  if (pool_) t_open[tenant_id_] = this;
}

Change::~Change() {
  if (!pool_) return;
  if (outer_) t_open[tenant_id_] = outer_;
  else t_open.erase(tenant_id_);
  if (auto ended = db::app_db::storage::end_storage_change(*pool_, tenant_id_, owed_); !ended) {
    fmt::print(stderr, "[storage] change of tenant {} not ended: {}\n", tenant_id_, ended.error().text());
    std::lock_guard lock(g_m);
    ++g_unended[tenant_id_];
    return;
  }
  if (owed_) {
    if (outer_) Open::owe(outer_);
    else (void)recount(*pool_, tenant_id_, *provider_);
  }
}

StorageResult<Change> begin_change(db::pg::Pool& pool, std::string_view tenant_id, const StorageBackend& provider) {
  if (auto r = db::app_db::storage::begin_storage_change(pool, tenant_id); !r) return std::unexpected(db_error(r.error()));
  return Change(pool, tenant_id, provider);
}

StorageResult<void> update_usage(db::pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                 std::int64_t file_delta) {
  auto r = db::app_db::storage::update_storage_usage(pool, tenant_id, byte_delta, file_delta);
  if (!r) {
    if (Change* open = Open::of(tenant_id)) Open::owe(open);
    return std::unexpected(db_error(r.error()));
  }
  return {};
}

StorageResult<void> update_usage_or_recount(db::pg::Pool& pool, std::string_view tenant_id,
                                            const StorageBackend& provider, std::int64_t byte_delta,
                                            std::int64_t file_delta) {
  auto r = update_usage(pool, tenant_id, byte_delta, file_delta);
  if (!r) (void)recount(pool, tenant_id, provider);
  return r;
}

StorageResult<records::StorageUsage> recount(db::pg::Pool& pool, std::string_view tenant_id,
                                             const StorageBackend& provider) {
  namespace table = db::app_db::storage;
  auto failed = [&](const StorageError& e) {
    log_not_recounted(tenant_id, e);
    return std::unexpected(e);
  };
  // A listing now would count this thread's own change in flight: it runs when that ends.
  if (Change* open = Open::of(tenant_id)) {
    Open::owe(open);
    return std::unexpected(StorageError::api_error("Usage is recounted when the change under way ends"));
  }
  auto mark = table::get_recount_mark(pool, tenant_id, kChangeAbandonedAfter);
  if (!mark) return failed(db_error(mark.error()));
  auto found = provider.tally("");
  if (!found) return failed(found.error());
  auto row = table::set_storage_usage(pool, tenant_id, found->bytes, found->files, mark->change_number,
                                      kChangeAbandonedAfter);
  if (!row) return failed(db_error(row.error()));
  if (!*row) {
    (void)table::owe_storage_recount(pool, tenant_id);
    return failed(StorageError::api_error("the area changed while it was counted; it is counted again later"));
  }
  return std::move(**row);
}

bool is_stale(const records::StorageUsage& usage, core::TimePoint now) {
  if (!usage.last_calculated_at) return true;
  auto at = core::parse_rfc3339(*usage.last_calculated_at);
  return !at || *at < now - kRecountAfter;
}

void recount_in_background_if_due(std::shared_ptr<db::pg::Pool> pool, const records::TenantStorageSettings& settings,
                                  const records::StorageUsage& usage, const Post& post) {
  const std::string& tenant = settings.tenant_id;
  bool due = is_stale(usage, std::chrono::system_clock::now());
  if (!end_unended(*pool, tenant)) return;
  if (!due) {
    auto mark = db::app_db::storage::get_recount_mark(*pool, tenant, kChangeAbandonedAfter);
    if (!mark) return log_not_recounted(tenant, db_error(mark.error()));
    if (!mark->owed) return;
  }
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(g_m);
    if (g_running.contains(tenant)) return;
    if (auto at = g_failed_at.find(tenant); at != g_failed_at.end() && now - at->second < kRetryFailedRecount)
      return;
    g_running.insert(tenant);
  }
  auto job = [pool, settings] {
    bool done = false;
    if (auto provider = make_provider(settings); !provider)
      log_not_recounted(settings.tenant_id, provider.error());
    else
      done = recount(*pool, settings.tenant_id, **provider).has_value();
    std::lock_guard lock(g_m);
    g_running.erase(settings.tenant_id);
    if (done) g_failed_at.erase(settings.tenant_id);
    else g_failed_at[settings.tenant_id] = std::chrono::steady_clock::now();
  };
  if (!post(std::move(job))) {
    std::lock_guard lock(g_m);
    g_running.erase(tenant);
  }
}

}  // namespace storage::quota
