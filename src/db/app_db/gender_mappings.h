// Rows of the shared name-gender tables `countries` and `gender_mappings` (no tenant column):
// the reads of the local copy's synchronisation, the country ids of the upload and the
// write-back of AI answers. One parameterised statement per function; any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"

namespace db::app_db::gender_mappings {

struct Country {
  std::int32_t id = 0;
  std::string code;
};

struct Mapping {
  std::string name;
  std::string gender;
  std::int32_t country_id = 0;
};

// Every country row.
DbResult<std::vector<Country>> list_countries(pg::Pool& pool);
// Up to `limit` mappings after the key (name, country_id) `after` (from the start when absent),
// in key order, so consecutive pages cover every row once.
DbResult<std::vector<Mapping>> page_mappings(pg::Pool& pool, const std::optional<Mapping>& after, std::int32_t limit);

// Inserts the code unless it exists, then reads its id (no row is an error), in the transaction.
DbResult<std::int32_t> ensure_country(pg::Transaction& tx, std::string_view code);

// The id of the country "US", or nothing when there is none.
DbResult<std::optional<std::int32_t>> us_country_id(pg::Pool& pool);
// Inserts the mapping or replaces the gender of the same (name, country).
DbResult<void> save_mapping(pg::Pool& pool, std::string_view name, std::string_view gender, std::int32_t country_id);

// One row of an uploaded mapping batch.
struct MappingRow {
  std::string name;
  std::string gender;
  std::optional<std::int32_t> country_id;
};

// One multi-row INSERT of the rows inside the transaction, skipping (name, country_id) pairs
// that exist (also earlier in the same batch). An empty batch sends nothing. At most 21845 rows.
DbResult<void> insert_mapping_batch(pg::Transaction& tx, const std::vector<MappingRow>& rows);

}  // namespace db::app_db::gender_mappings
