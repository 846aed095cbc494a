// Filters turned into SQL: a WHERE text with "?" placeholders (numbered "?N" for analytics)
// and the text values that go with them, in placeholder order. No value ever enters the text;
// sort column and direction come only from fixed maps. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/lead_filter.h"

namespace db::leads_db {

struct FilterSql {
  std::string where_sql;            // "WHERE " + clauses joined by " AND "
  std::vector<std::string> params;  // one per placeholder, in order
};

// The lead explorer's filter, over `leads l` with `persons d` (defendant) and `p` (plaintiff).
FilterSql build_lead_filter_where(const records::LeadFilter& filter);
// The variant of the contextual option lists: hearing bounds on the lead's own column, no
// statute, agency, township or include clause.
FilterSql build_contextual_filter_where(const records::LeadFilter& filter);
// The analytics filter over `leads l`, with numbered placeholders "?1", "?2", ...
FilterSql build_analytics_filter_sql(const records::AnalyticsFilterRequest& filter);

// "{5,7}": a PostgreSQL array text of the ids, in order, repeats kept.
std::string ids_to_pg_array_literal(const std::vector<std::int64_t>& ids);
// The shortest decimal text that reads back to `v`, never with an exponent: 1000, 1500.5, 0.25.
std::string amount_text(double v);

// ORDER BY expression for "sortBy" ("l.filing_date" unless one of the fixed names) and the
// direction for "sortOrder" ("ASC" only for exactly "asc" or "ASC").
std::string_view sort_column(const std::optional<std::string>& sort_by);
std::string_view sort_direction(const std::optional<std::string>& sort_order);

}  // namespace db::leads_db
