#include "storage/quota.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "db/app_db/storage.h"

namespace storage::quota {
namespace {

// Tenants being recounted after a stale status, and when a tenant's last such recount failed.
std::mutex g_m;
std::set<std::string, std::less<>> g_running;
std::map<std::string, core::TimePoint, std::less<>> g_failed_at;

StorageError db_error(const db::app_db::DbError& e) { return StorageError::api_error(e.text()); }

void log_not_recounted(std::string_view tenant_id, const StorageError& e) {
  fmt::print(stderr, "[storage] usage of tenant {} not recounted: {}\n", tenant_id, e.user_message());
}

}  // namespace

StorageResult<void> update_usage(db::pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                 std::int64_t file_delta) {
  auto r = db::app_db::storage::update_storage_usage(pool, tenant_id, byte_delta, file_delta);
  if (!r) return std::unexpected(db_error(r.error()));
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
  auto failed = [&](const StorageError& e) {
    log_not_recounted(tenant_id, e);
    return std::unexpected(e);
  };
  auto found = provider.tally("");
  if (!found) return failed(found.error());
  auto row = db::app_db::storage::set_storage_usage(pool, tenant_id, found->bytes, found->files);
  if (!row) return failed(db_error(row.error()));
  return std::move(*row);
}

bool is_stale(const records::StorageUsage& usage, core::TimePoint now) {
  // The stamps this system writes compare in time order as text.
  return !usage.last_calculated_at || *usage.last_calculated_at < core::rfc3339_utc(now - kRecountAfter);
}

records::StorageUsage recount_if_stale(db::pg::Pool& pool, const records::TenantStorageSettings& settings,
                                       records::StorageUsage usage) {
  const auto now = std::chrono::system_clock::now();
  if (!is_stale(usage, now)) return usage;
  const std::string& tenant = settings.tenant_id;
  {
    std::lock_guard lock(g_m);
    if (g_running.contains(tenant)) return usage;
    if (auto at = g_failed_at.find(tenant); at != g_failed_at.end() && now - at->second < kRetryFailedRecount)
      return usage;
    g_running.insert(tenant);
  }
  std::optional<records::StorageUsage> fresh;
  if (auto provider = make_provider(settings); !provider)
    log_not_recounted(tenant, provider.error());
  else if (auto r = recount(pool, tenant, **provider))
    fresh = std::move(*r);
  std::lock_guard lock(g_m);
  g_running.erase(tenant);
  if (fresh) g_failed_at.erase(tenant);
  else g_failed_at[tenant] = now;
  return fresh ? std::move(*fresh) : usage;
}

}  // namespace storage::quota
