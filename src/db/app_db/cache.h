// The shared query cache of `query_cache`: JSON texts under caller-built keys with an expiry
// on the database's clock. One entry serves every tenant. Each call is one parameterised
// statement on the pool it is given; safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/app_db/mod.h"

namespace db::app_db::cache {

// The JSON text of the entry with this key while its expiry lies after now.
DbResult<std::optional<std::string>> get_cached(pg::Pool& pool, std::string_view cache_key);

// A live entry with its expiry text, as stored, and the database's time of the read in the
// same form.
struct CachedEntry {
  std::string data_json;
  std::string expires_at;
  std::string read_at;
};
// The same read as get_cached, also answering the entry's expiry.
DbResult<std::optional<CachedEntry>> get_cached_entry(pg::Pool& pool, std::string_view cache_key);

// Inserts or replaces the entry (its first created_at stays), expiring `ttl_hours` after now;
// zero or negative gives an entry that is already expired. Answers the expiry as stored. A
// failure is printed to stderr with the key. A lifetime beyond about 200 years is InvalidData.
DbResult<std::string> set_cached(pg::Pool& pool, std::string_view cache_key, std::string_view tenant_id,
                                 std::string_view query_type, std::string_view data_json, std::int64_t ttl_hours);

}  // namespace db::app_db::cache
