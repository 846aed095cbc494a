// The application database's schema texts (version 9) and the splitter that cuts a text into
// the statements sent one by one at set-up. Constants and a pure function; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db::app_db {

// The schema version this build expects in `schema_metadata`. Version 3 adds the user
// directory's paging index, version 4 the usage row's change columns, version 5 the rows of
// the changes under way and of their processes, version 6 the usage row's time of a recount
// owed later, version 7 the place of a webhook's recorded outcome, version 8 that place on the
// database's clock (a place ahead of it is brought back to it), version 9 the order of that
// outcome from a sequence of the database; both texts are idempotent, so an older database runs
// them again.
inline constexpr std::int32_t APP_SCHEMA_VERSION = 9;

// Creates the one-row version table when it is missing; runs before either text.
extern const std::string_view SCHEMA_METADATA_SQL;
// The base schema: every table, index and the "global" tenant row.
extern const std::string_view APP_SCHEMA_SQL;
// Brings a database made by an older base text up to date; empties `query_cache`.
extern const std::string_view APP_MIGRATION_SQL;
// The trigram indexes of the operator directories' searches, after the extension they need
// (pg_trgm, which the database's role may not be allowed to create).
extern const std::string_view APP_SEARCH_INDEX_SQL;

// Cuts `text` at every ';' (no quoting is recognised), trims each line of a piece, drops blank
// lines and "--" comment lines and joins the rest with '\n'. Pieces left empty are omitted.
std::vector<std::string> split_sql_statements(std::string_view text);

}  // namespace db::app_db
