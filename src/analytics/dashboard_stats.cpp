/*
 * Builds one record from a chain of reads: the session gives the tenant id, the tenant must exist,
 * and then the claimed total and the usage sums are filled in. The first failed read ends the
 * call, so a partly filled record is never returned.
 */
#include "analytics/dashboard_stats.h"

#include "auth/guard.h"
#include "db/app_db/tenants.h"
#include "db/app_db/usage.h"

namespace analytics {

kv::Result<records::DashboardStats> dashboard_stats(const AppState& state) {
  auto user = TRY(guard::load_session_user(state.app_db));
  auto& pool = *state.app_db.pool;
  const std::string& tenant = user.tenant_id;
  // A failed read leaves through TRY; this text is for a read that worked and found no tenant.
  if (!TRY(db::app_db::tenants::get_tenant(pool, tenant))) return kv::fail("Tenant not found");
  auto rows = TRY(db::app_db::DbResult<db::pg::Rows>(
      pool.exec("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1", db::pg::Params().add(tenant))));
  records::DashboardStats s;
  // COUNT(*) without GROUP BY gives one row even when nothing matches, so cell (0, 0) exists and
  // reads 0 for a tenant without claims.
  s.total_claimed = TRY(db::app_db::DbResult<std::int64_t>(rows.int64(0, 0)));
  namespace usage = db::app_db::usage;
  s.claimed_today = TRY(usage::get_daily_usage(pool, tenant, "lead_claim"));
  s.claimed_this_month = TRY(usage::get_monthly_usage(pool, tenant, "lead_claim"));
  s.enrichments_today = TRY(usage::get_daily_usage(pool, tenant, "enrichment"));
  s.enrichments_this_month = TRY(usage::get_monthly_usage(pool, tenant, "enrichment"));
  s.validations_today = TRY(usage::get_daily_usage(pool, tenant, "address_validation"));
  s.validations_this_month = TRY(usage::get_monthly_usage(pool, tenant, "address_validation"));
  s.exports_today = TRY(usage::get_daily_usage(pool, tenant, "export"));
  s.presorts_today = TRY(usage::get_daily_usage(pool, tenant, "presort"));
  s.presorts_this_month = TRY(usage::get_monthly_usage(pool, tenant, "presort"));
  return s;
}

}  // namespace analytics
