// Column readers the pool's Rows lacks: optional 32-bit integers (held as wider types) and
// optional doubles. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "db/pg/pool.h"

namespace db::leads_db {

inline pg::PgResult<std::optional<std::int32_t>> opt_int32(const pg::Rows& r, int row, int col) {
  if (r.is_null(row, col)) return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>(TRY(r.int32(row, col)));
}

inline pg::PgResult<std::optional<double>> opt_float64(const pg::Rows& r, int row, int col) {
  return r.opt_float64(row, col);
}

}  // namespace db::leads_db
