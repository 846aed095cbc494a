// Keys of the shared analytics result cache: a prefix, a colon and the lower-case hexadecimal
// SHA-256 of the filter's cache-key text (alone, or in an array with the extra arguments).
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/analytics.h"

namespace analytics {

std::string analytics_cache_key(std::string_view prefix, const records::AnalyticsFilterRequest& filter);
std::string analytics_cache_key_with_args(std::string_view prefix, const records::AnalyticsFilterRequest& filter,
                                          const std::vector<records::CacheKeyArg>& args);

// The lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace analytics
