// What a server's SQLSTATE says of the database a statement met, beside the pool's own
// classes (`connection_failed`, `interrupted`). Pure functions; thread-safe.
#pragma once

#include "db/pg/pool.h"

namespace db::pg {

// The statement met objects or rows of the database in another shape than it expects: an object
// already there, missing, of another kind or of another definition, or rows that a key or
// constraint refuses. Told by the server's SQLSTATE alone; false without one.
bool other_shape(const PgError& e);

// The database was not there to answer: no connection could be had or it broke (the server
// gone, refusing, shutting down or starting up: class 08, 57P01-57P03), or it takes no more
// connections (53300). The same statement may succeed once it answers again. A client-side
// error that is not about the connection (a row that does not decode) is not one.
bool database_away(const PgError& e);

}  // namespace db::pg
