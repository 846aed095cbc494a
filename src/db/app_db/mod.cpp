#include "db/app_db/mod.h"

#include <cstdio>

namespace db::app_db {

std::string DbError::text() const {
  switch (kind) {
    case Kind::Database: return "Database error: " + detail;
    case Kind::NotFound: return "Record not found";
    case Kind::InvalidData: return "Invalid data: " + detail;
  }
  return "Database error: " + detail;
}

DbResult<AppDatabase> init_app_database(std::string_view url) {
  std::puts("Connecting to Postgres app database...");
  auto pool = pg::Pool::open(url);
  if (!pool) return std::unexpected(DbError(pool.error()));
  std::puts("Connected to Postgres app database");
  return AppDatabase{std::move(*pool)};
}

}  // namespace db::app_db
