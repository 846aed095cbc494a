/*
 * Writes a run's final records to the app database in two steps, first the marks on the claims,
 * then one usage row with their number. The order matters, as a failed mark returns before any
 * usage is recorded. With no final record neither call is made and 0 is returned.
 */
#include "enrichment/persister.h"

#include <fmt/format.h>

#include "core/time.h"
#include "db/app_db/batch_ops.h"
#include "db/app_db/usage.h"

namespace enrichment {

kv::Result<std::uint32_t> persist_results(const std::vector<EnrichmentRecord>& records,
                                          const db::app_db::AppDatabase& app_db, const std::string& tenant_id,
                                          const std::string& user_id) {
  const auto ids = collect_result_ids(records);
  const auto count = static_cast<std::uint32_t>(ids.size());
  if (!ids.empty()) {
    auto marked = db::app_db::batch_ops::mark_enriched_batch(*app_db.pool, tenant_id, ids, core::now_rfc3339());
    if (!marked) return kv::fail("Failed to batch-mark enriched: " + marked.error().text());
  }
  if (count > 0) {
    auto usage = db::app_db::usage::record_usage(*app_db.pool, tenant_id, user_id, "enrichment",
                                                 static_cast<std::int32_t>(count));
    // The claims are already marked here, so the count is still returned.
    if (!usage)
      fmt::print(stderr, "[enrichment] parallel run of tenant {}: {} usage units not recorded: {}\n", tenant_id,
                 count, usage.error().text());
  }
  return count;
}

}  // namespace enrichment
