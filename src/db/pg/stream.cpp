/*
 * Walks a large result through a server-side cursor: open declares it in the caller's transaction,
 * and fetch must be given that same transaction. A batch size below 1 becomes 1.
 */
#include "db/pg/stream.h"

namespace db::pg {

Cursor::Cursor(std::string name, int batch_rows)
    : fetch_sql_("FETCH FORWARD " + std::to_string(batch_rows > 0 ? batch_rows : 1) + " FROM " + name) {}

PgResult<Cursor> Cursor::open(Transaction& tx, std::string name, std::string_view sql, const Params& params,
                              int batch_rows) {
  TRY(tx.exec("DECLARE " + name + " NO SCROLL CURSOR FOR " + std::string(sql), params));
  return Cursor(std::move(name), batch_rows);
}

PgResult<Rows> Cursor::fetch(Transaction& tx) { return tx.exec(fetch_sql_); }

}  // namespace db::pg
