// The write stage of a parallel enrichment run: the final records' claims marked enriched in
// one statement and one usage row for them. Safe from any worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/app_db/mod.h"
#include "enrichment/executor.h"

namespace enrichment {

// The number of final records (the usage quantity). A failed mark is the run's error; a failed
// usage row is a line on stderr.
kv::Result<std::uint32_t> persist_results(const std::vector<EnrichmentRecord>& records,
                                          const db::app_db::AppDatabase& app_db, const std::string& tenant_id,
                                          const std::string& user_id);

}  // namespace enrichment
