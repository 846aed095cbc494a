// Rows of one statement read in batches through a server-side cursor of an open transaction,
// so a large result is walked once by the server and never held whole by the client. Built
// on the pool's Transaction; one cursor and its transaction belong to one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "db/pg/pool.h"

namespace db::pg {

class Cursor {
 public:
  // DECLARE `name` NO SCROLL CURSOR FOR `sql` inside `tx`. `name` is a fixed identifier chosen by
  // the caller, unique within the transaction; `sql` is parameterised by `params` as usual.
  static PgResult<Cursor> open(Transaction& tx, std::string name, std::string_view sql, const Params& params,
                               int batch_rows = 2000);
  // The next at most `batch_rows` rows; a batch of no rows once the result is exhausted.
  PgResult<Rows> fetch(Transaction& tx);

 private:
  Cursor(std::string name, int batch_rows);
  std::string fetch_sql_;
};

}  // namespace db::pg
