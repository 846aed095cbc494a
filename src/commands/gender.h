// The gender data commands: get_gender_db_status (rows in the local copy), sync_gender_data
// (copy the application database's name-gender tables into it) and dev_upload_gender_csv (an
// operator fills those tables from a CSV file that an open dialog returned, with
// "gender:upload-progress" events). The data is shared by every tenant. Each runs as a task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/app_db/mod.h"
#include "shell/dispatcher.h"

namespace cmd::gender_commands {

// Largest CSV file an upload reads (it is held in memory), and most data rows it takes.
inline constexpr std::size_t kMaxCsvBytes = 128u << 20;
inline constexpr std::uint64_t kMaxCsvRows = 3'000'000;

struct MappingRow {
  std::string name;
  std::string gender;
  std::optional<std::int32_t> country_id;
};

// One multi-row INSERT of the rows inside the transaction, skipping (name, country_id) pairs
// that exist (also earlier in the same batch). An empty batch sends nothing. At most 21845 rows.
db::app_db::DbResult<void> insert_mapping_batch(db::pg::Transaction& tx, const std::vector<MappingRow>& rows);

// The upload's value form: Unicode white space trimmed, then full upper-casing.
std::string normalize_field(std::string_view field);

void register_gender_commands(shell::Dispatcher& d);

}  // namespace cmd::gender_commands
