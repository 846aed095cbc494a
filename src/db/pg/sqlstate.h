// What a server's SQLSTATE says of the database a statement met, beside the pool's own
// classes (`connection_failed`, `interrupted`). Pure functions; thread-safe.
#pragma once

#include "db/pg/pool.h"

namespace db::pg {

// The statement met objects or rows of the database in another shape than it expects: an object
// already there, missing, of another kind or of another definition, or rows that a key or
// constraint refuses. Told by the server's SQLSTATE alone; false without one.
bool other_shape(const PgError& e);

}  // namespace db::pg
