#include "db/leads_db/mod.h"

#include <fmt/format.h>

namespace db::leads_db {

kv::Result<LeadsDatabase, ConnectError> LeadsDatabase::connect(std::string_view url) {
  fmt::print("[LeadsDatabase] Connecting to PostgreSQL leads database...\n");
  if (auto bad = pg::check_url(url)) {
    fmt::print("[LeadsDatabase] Invalid leads database URL: {}\n", *bad);
    return std::unexpected(ConnectError{"Failed to parse PostgreSQL leads database URL", *bad});
  }
  auto pool = pg::Pool::open(url);
  if (!pool) {
    fmt::print("[LeadsDatabase] Connection failed: {}\n", pool.error().message);
    bool verify = pool.error().message.rfind("invalid connection URL", 0) != 0 && !pool.error().sqlstate.empty();
    return std::unexpected(ConnectError{verify ? "Failed to verify PostgreSQL leads connection"
                                               : "Failed to connect to PostgreSQL leads database",
                                        pool.error().message});
  }
  fmt::print("[LeadsDatabase] Connected to PostgreSQL leads database\n");
  std::fflush(stdout);
  return LeadsDatabase{std::move(*pool)};
}

}  // namespace db::leads_db
