// The leads catalogue database: a read-only pool. `LeadsDatabase::connect` opens and verifies
// it at start-up. Thread-safe; copies share one pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/pg/pool.h"

namespace db::leads_db {

// A connect failure: the top-level text plus the client's detail (never the password).
struct ConnectError {
  std::string top;
  std::string detail;
  std::string text() const { return top; }
};

struct LeadsDatabase {
  std::shared_ptr<pg::Pool> pool;

  // "Failed to parse PostgreSQL leads database URL", "Failed to connect to PostgreSQL leads
  // database" or "Failed to verify PostgreSQL leads connection".
  static kv::Result<LeadsDatabase, ConnectError> connect(std::string_view url);
};

}  // namespace db::leads_db
