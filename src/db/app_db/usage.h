// The `usage_events` ledger: one row per recorded piece of work, and the tenant's sums of one
// event type for the current UTC day and month, all on the database's clock. Safe from any
// worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/app_db/mod.h"

namespace db::app_db::usage {

// Appends one event (billing period the current UTC month, created now); returns its id. The
// transaction form lets a producer store the event with its own writes.
DbResult<std::string> record_usage(pg::Pool& pool, std::string_view tenant_id,
                                   const std::optional<std::string>& user_id, std::string_view event_type,
                                   std::int32_t quantity);
DbResult<std::string> record_usage(pg::Transaction& tx, std::string_view tenant_id,
                                   const std::optional<std::string>& user_id, std::string_view event_type,
                                   std::int32_t quantity);

// Sum of the quantities created on the current UTC day / since the current UTC month began;
// 0 when there are none, the low 32 bits otherwise.
DbResult<std::int32_t> get_daily_usage(pg::Pool& pool, std::string_view tenant_id, std::string_view event_type);
DbResult<std::int32_t> get_monthly_usage(pg::Pool& pool, std::string_view tenant_id, std::string_view event_type);

}  // namespace db::app_db::usage
