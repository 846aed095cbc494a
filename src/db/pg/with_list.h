// Reads a statement's WITH list for a part that writes, passing over strings, quoted names,
// dollar-quoted texts and comments. Pure text work: safe from any thread.
#pragma once

#include <string_view>

namespace db::pg {

// A statement whose WITH list holds an INSERT, UPDATE, DELETE or MERGE: its status names only
// its main part, so it may have changed rows whatever that says. A row lock (FOR [NO KEY]
// UPDATE) is no change.
bool has_modifying_with(std::string_view sql);

}  // namespace db::pg
