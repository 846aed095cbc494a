// The leads catalogue database: a read-only pool (at most 5 connections, 15 s wait) and the
// shared lead count cache. `LeadsDatabase::connect` opens and verifies it at start-up.
// Thread-safe; copies share one pool and one cache.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/leads_db/count_cache.h"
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
  std::shared_ptr<LeadCountCache> count_cache = std::make_shared<LeadCountCache>();
  // Held while one call takes two connections at once, so concurrent pairs cannot each hold
  // one connection and wait forever for a second.
  std::shared_ptr<std::timed_mutex> pair_gate = std::make_shared<std::timed_mutex>();

  // "Failed to parse PostgreSQL leads database URL", "Failed to connect to PostgreSQL leads
  // database" or "Failed to verify PostgreSQL leads connection".
  static kv::Result<LeadsDatabase, ConnectError> connect(std::string_view url);
};

// The connection URL reduced to scheme, host, port and database name, for logs; nothing when
// the URL does not parse.
std::optional<std::string> loggable_url(std::string_view url);

}  // namespace db::leads_db
