// The bound parameters of an analytics filter, shared by every analytics statement.
// Pure function; thread-safe.
#pragma once

#include "db/leads_db/filter_sql.h"
#include "db/pg/pool.h"

namespace db::queries::analytics {

// The filter's texts, in placeholder order.
pg::Params filter_params(const leads_db::FilterSql& filter);

}  // namespace db::queries::analytics
