/*
 * Stores query results as text until an expiry and reads them back while they are live. Both the
 * stored expiry and the time it is compared with are written by the database through db_clock, so
 * the desktop's clock plays no part and both sides have the same text form.
 */
#include "db/app_db/cache.h"

#include <fmt/format.h>

#include "db/app_db/db_clock.h"

namespace db::app_db::cache {
namespace {

// About 200 years either way keeps the sum inside four-digit years.
constexpr std::int64_t kMaxTtlHours = 200LL * 366 * 24;

// Prints the failure and hands the same error back, so set_cached can log and return in one step.
std::unexpected<DbError> report(std::string_view cache_key, DbError error) {
  fmt::print(stderr, "[cache] Failed to set cache entry for {}: {}\n", cache_key, error.detail);
  return std::unexpected(std::move(error));
}

}  // namespace

DbResult<std::optional<std::string>> get_cached(pg::Pool& pool, std::string_view cache_key) {
  // An expired row is not deleted here; it reads as missing until set_cached replaces it.
  auto rows = TRY(pool.exec("SELECT data_json FROM query_cache WHERE cache_key = $1 AND expires_at > " +
                                db_clock::now_text(),
                            pg::Params().add(cache_key)));
  if (rows.size() == 0) return std::nullopt;
  return TRY(rows.text(0, 0));
}

DbResult<std::optional<CachedEntry>> get_cached_entry(pg::Pool& pool, std::string_view cache_key) {
  // now() is fixed for the whole statement, so the returned read time is the very one the expiry
  // was compared with.
  auto rows = TRY(pool.exec("SELECT data_json, expires_at, " + db_clock::now_text() +
                                " FROM query_cache WHERE cache_key = $1 AND expires_at > " + db_clock::now_text(),
                            pg::Params().add(cache_key)));
  if (rows.size() == 0) return std::nullopt;
  return CachedEntry{TRY(rows.text(0, 0)), TRY(rows.text(0, 1)), TRY(rows.text(0, 2))};
}

DbResult<std::string> set_cached(pg::Pool& pool, std::string_view cache_key, std::string_view tenant_id,
                                 std::string_view query_type, std::string_view data_json, std::int64_t ttl_hours) {
  // Rejected before any SQL runs. The bound is 1756800 hours in either direction.
  if (ttl_hours > kMaxTtlHours || ttl_hours < -kMaxTtlHours)
    return report(cache_key, DbError::invalid_data(fmt::format("cache lifetime of {} hours is out of range", ttl_hours)));
  auto done = pool.exec(
      "INSERT INTO query_cache (cache_key, tenant_id, query_type, data_json, expires_at) VALUES ($1, $2, $3, $4, " +
          db_clock::utc_text("now() + CAST($5 AS BIGINT) * interval '1 hour'") +
          ")\n"
          "ON CONFLICT (cache_key) DO UPDATE SET tenant_id = excluded.tenant_id, query_type = excluded.query_type,\n"
          "data_json = excluded.data_json, expires_at = excluded.expires_at RETURNING expires_at",
      pg::Params().add(cache_key).add(tenant_id).add(query_type).add(data_json).add(ttl_hours));
  // Tested by hand because TRY would return the error without passing it through report.
  if (!done) return report(cache_key, DbError(done.error()));
  auto expires = done->text(0, 0);
  if (!expires) return report(cache_key, DbError(expires.error()));
  return std::move(*expires);
}

}  // namespace db::app_db::cache
