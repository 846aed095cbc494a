/*
 * Stores and reads the saved searches of a tenant in the `saved_searches` table. Creation goes in
 * two steps, building the record in memory and then inserting it, so a caller can hold the
 * complete record before anything is written. The reads share one column list and one row decoder,
 * whose orders must agree. The calls that find, list or delete rows filter by tenant in the SQL
 * itself, so another tenant's id behaves like an unknown one.
 */
#include "db/app_db/searches.h"

#include "core/time.h"
#include "core/uuid.h"

namespace db::app_db::searches {

namespace {

// The order here fixes the column numbers 0 to 7 in searches_of; the closing newline separates the
// list from the FROM that the callers append.
constexpr std::string_view kColumns = "SELECT id, tenant_id, user_id, name, description, filters_json, created_at, updated_at\n";

// One column that fails to read fails the whole list, so callers get all rows or an error. An
// empty result gives an empty vector.
DbResult<std::vector<records::SavedSearch>> searches_of(const pg::Rows& rows) {
  std::vector<records::SavedSearch> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    records::SavedSearch s;
    s.id = TRY(rows.text(r, 0));
    s.tenant_id = TRY(rows.text(r, 1));
    s.user_id = TRY(rows.text(r, 2));
    s.name = TRY(rows.text(r, 3));
    s.description = TRY(rows.opt_text(r, 4));
    s.filters_json = TRY(rows.text(r, 5));
    s.created_at = TRY(rows.text(r, 6));
    s.updated_at = TRY(rows.text(r, 7));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

records::SavedSearch new_saved_search(std::string_view tenant_id, std::string_view user_id, std::string_view name,
                                      const std::optional<std::string>& description, std::string_view filters_json) {
  records::SavedSearch s{core::random_uuid(), std::string(tenant_id), std::string(user_id), std::string(name),
                         description,         std::string(filters_json), core::now_rfc3339(), {}};
  // Copied rather than read from the clock again, so that a new search has exactly equal times.
  s.updated_at = s.created_at;
  return s;
}

DbResult<records::SavedSearch> insert_saved_search(pg::Pool& pool, records::SavedSearch s) {
  TRY(pool.exec(
      "INSERT INTO saved_searches (id, tenant_id, user_id, name, description, filters_json, created_at, updated_at)\n"
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      pg::Params()
          .add(s.id)
          .add(s.tenant_id)
          .add(s.user_id)
          .add(s.name)
          .add(s.description)
          .add(s.filters_json)
          .add(s.created_at)
          .add(s.updated_at)));
  // The record was taken by value and is returned with the bound values; nothing is read back from
  // the table.
  return s;
}

DbResult<records::SavedSearch> create_saved_search(pg::Pool& pool, std::string_view tenant_id,
                                                   std::string_view user_id, std::string_view name,
                                                   const std::optional<std::string>& description,
                                                   std::string_view filters_json) {
  return insert_saved_search(pool, new_saved_search(tenant_id, user_id, name, description, filters_json));
}

DbResult<std::optional<records::SavedSearch>> find_saved_search(pg::Pool& pool, std::string_view search_id,
                                                                std::string_view tenant_id) {
  auto rows = TRY(pool.exec(std::string(kColumns) + "FROM saved_searches WHERE id = $1 AND tenant_id = $2",
                            pg::Params().add(search_id).add(tenant_id)));
  auto found = TRY(searches_of(rows));
  // No match is a success with an empty optional, distinct from a failed statement, which TRY has
  // already returned.
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

DbResult<std::vector<records::SavedSearch>> get_saved_searches(pg::Pool& pool, std::string_view tenant_id) {
  // Searches with equal names come in no set order, as name is the sole sort key.
  auto rows = TRY(pool.exec(std::string(kColumns) + "FROM saved_searches WHERE tenant_id = $1 ORDER BY name",
                            pg::Params().add(tenant_id)));
  return searches_of(rows);
}

DbResult<bool> delete_saved_search(pg::Pool& pool, std::string_view search_id, std::string_view tenant_id) {
  auto rows = TRY(pool.exec("DELETE FROM saved_searches WHERE id = $1 AND tenant_id = $2",
                            pg::Params().add(search_id).add(tenant_id)));
  // Zero rows means an unknown id or one of another tenant; both answer false, not an error.
  return rows.affected() > 0;
}

}  // namespace db::app_db::searches
