// The biggest plaintiffs of civil and landlord/tenant filings under an analytics filter: raw
// names grouped by the database, then normalised (case, punctuation, legal-form words) and
// merged here, public bodies left out. Pure helpers and one statement; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg/pool.h"
#include "records/analytics.h"

namespace db::queries::analytics::top_plaintiffs {

// Upper case; ",", ".", ";", ":" and "-" as blanks; trailing and inner legal-form words (LLC,
// INC, CORP, ...) cut; white space collapsed to single blanks.
std::string normalize_plaintiff_name(std::string_view name);

// False for the empty text and for names holding one of the public-body patterns
// (COMMONWEALTH, PENNDOT, DEPARTMENT OF, DEPT OF, CITY OF, UNITED STATES, USA) as whole words.
bool is_private_plaintiff(std::string_view name);

// Each word with its first character upper-cased and the rest lower-cased, one character at a
// time; words joined with single blanks.
std::string title_case(std::string_view name);

// Case type "Civil" or "Landlord/Tenant" (exactly) picks that type, anything else both. At most
// `limit` points, highest first (ties in name order); a negative limit keeps every point.
pg::PgResult<std::vector<records::ChartDataPoint>> get_top_plaintiffs(pg::Pool& pool,
                                                                      const records::AnalyticsFilterRequest& filter,
                                                                      std::int32_t limit,
                                                                      const std::optional<std::string>& case_type);

}  // namespace db::queries::analytics::top_plaintiffs
