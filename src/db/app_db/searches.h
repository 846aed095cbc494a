// Rows of the `saved_searches` table: create, list by name and delete, each one statement
// scoped to the tenant. Safe from any worker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"
#include "records/claimed.h"

namespace db::app_db::searches {

// Inserts a search with a new id and now as both times; returns the record of the bound values.
DbResult<records::SavedSearch> create_saved_search(pg::Pool& pool, std::string_view tenant_id,
                                                   std::string_view user_id, std::string_view name,
                                                   const std::optional<std::string>& description,
                                                   std::string_view filters_json);
// A search with a new id and now as both times, not stored yet.
records::SavedSearch new_saved_search(std::string_view tenant_id, std::string_view user_id, std::string_view name,
                                      const std::optional<std::string>& description, std::string_view filters_json);
// Inserts the search; returns its record.
DbResult<records::SavedSearch> insert_saved_search(pg::Pool& pool, records::SavedSearch search);
// The tenant's search with this id, if there is one.
DbResult<std::optional<records::SavedSearch>> find_saved_search(pg::Pool& pool, std::string_view search_id,
                                                                std::string_view tenant_id);
// Every search of the tenant, whoever saved it, ascending by name.
DbResult<std::vector<records::SavedSearch>> get_saved_searches(pg::Pool& pool, std::string_view tenant_id);
// True when the tenant's search with this id was deleted.
DbResult<bool> delete_saved_search(pg::Pool& pool, std::string_view search_id, std::string_view tenant_id);

}  // namespace db::app_db::searches
