#include "db/app_db/cache.h"

#include <chrono>

#include <fmt/format.h>

#include "core/time.h"

namespace db::app_db::cache {
namespace {

// About 200 years either way keeps the sum inside system_clock and four-digit years.
constexpr std::int64_t kMaxTtlHours = 200LL * 366 * 24;

DbResult<void> report(std::string_view cache_key, DbError error) {
  fmt::print(stderr, "[cache] Failed to set cache entry for {}: {}\n", cache_key, error.detail);
  return std::unexpected(std::move(error));
}

}  // namespace

DbResult<std::optional<std::string>> get_cached(pg::Pool& pool, std::string_view cache_key) {
  auto rows = TRY(pool.exec("SELECT data_json FROM query_cache WHERE cache_key = $1 AND expires_at > $2",
                            pg::Params().add(cache_key).add(core::now_rfc3339())));
  if (rows.size() == 0) return std::nullopt;
  return TRY(rows.text(0, 0));
}

DbResult<std::optional<CachedEntry>> get_cached_entry(pg::Pool& pool, std::string_view cache_key) {
  auto rows = TRY(pool.exec("SELECT data_json, expires_at FROM query_cache WHERE cache_key = $1 AND expires_at > $2",
                            pg::Params().add(cache_key).add(core::now_rfc3339())));
  if (rows.size() == 0) return std::nullopt;
  return CachedEntry{TRY(rows.text(0, 0)), TRY(rows.text(0, 1))};
}

DbResult<void> set_cached(pg::Pool& pool, std::string_view cache_key, std::string_view tenant_id,
                          std::string_view query_type, std::string_view data_json, std::int64_t ttl_hours) {
  if (ttl_hours > kMaxTtlHours || ttl_hours < -kMaxTtlHours)
    return report(cache_key, DbError::invalid_data(fmt::format("cache lifetime of {} hours is out of range", ttl_hours)));
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(ttl_hours);
  auto done = pool.exec(
      "INSERT INTO query_cache (cache_key, tenant_id, query_type, data_json, expires_at) VALUES ($1, $2, $3, $4, $5)\n"
      "ON CONFLICT (cache_key) DO UPDATE SET tenant_id = excluded.tenant_id, query_type = excluded.query_type,\n"
      "data_json = excluded.data_json, expires_at = excluded.expires_at",
      pg::Params().add(cache_key).add(tenant_id).add(query_type).add(data_json).add(core::rfc3339_utc(expires)));
  if (!done) return report(cache_key, DbError(done.error()));
  return {};
}

}  // namespace db::app_db::cache
