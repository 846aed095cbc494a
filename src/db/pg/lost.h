// The server processes of statements whose outcome a connection lost: collected on a thread
// while a `LostStatements` is open there, and ended on the server so that what those statements
// did is final before it is read. Thread-safe: each thread collects its own.
#pragma once

#include <vector>

#include "db/pg/pool.h"

namespace db::pg {

// While one is open on a thread, it collects the server process id of each connection whose
// statement, run on that thread, broke with its outcome unknown (`connection_failed`).
class LostStatements {
 public:
  LostStatements();
  ~LostStatements();
  LostStatements(const LostStatements&) = delete;
  LostStatements& operator=(const LostStatements&) = delete;
  const std::vector<int>& server_pids() const { return pids_; }

 private:
  friend class Conn;
  LostStatements* outer_;
  std::vector<int> pids_;
};

// Asks the server to end its processes `server_pids` (pg_terminate_backend; never the asking
// connection's own) and answers whether none of them is left in pg_stat_activity.
PgResult<bool> end_server_processes(Pool& pool, const std::vector<int>& server_pids);

}  // namespace db::pg
