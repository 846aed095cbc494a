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

namespace commands {

// Largest CSV file an upload reads (it is held in memory), and most data rows it takes.
inline constexpr std::size_t kMaxCsvBytes = 128u << 20;
inline constexpr std::uint64_t kMaxCsvRows = 3'000'000;

void register_gender_commands(shell::Dispatcher& d);

}  // namespace commands
