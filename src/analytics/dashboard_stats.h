// The signed-in user's tenant figures for the dashboard: its claimed leads and its usage sums
// of today and of this month (UTC). Reads the application database only; thread-safe.
#pragma once

#include "app/app_state.h"
#include "core/result.h"
#include "records/claimed.h"

namespace analytics {

// "Not authenticated", "Tenant not found", or the failed read's database error text.
kv::Result<records::DashboardStats> dashboard_stats(const AppState& state);

}  // namespace analytics
