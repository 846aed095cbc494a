// Rows of the `ai_generation_history` table: one row per letter generation, written "pending"
// before the AI call and completed or failed after it. Each function runs one parameterised
// statement on the pool it is given; safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"
#include "records/ai.h"

namespace db::app_db::ai_history {

// Inserts the "pending" row (user_id NULL when `user_id` is empty, created_at now as RFC 3339)
// and returns its id.
DbResult<std::int64_t> create_generation(pg::Pool& pool, std::string_view tenant_id, std::string_view user_id,
                                         std::string_view prompt, std::string_view letter_type);
// Marks the row "completed" with the letter and its token count.
DbResult<void> complete_generation(pg::Pool& pool, std::int64_t id, std::string_view result, std::uint32_t tokens_used);
// Marks the row "failed" with the error text.
DbResult<void> fail_generation(pg::Pool& pool, std::int64_t id, std::string_view error_message);

// The tenant's rows by created_at, newest first, at most `limit` (a negative limit is the
// database's error). Unreadable or NULL columns take their defaults; a created_at in the
// database's own timestamp text is answered as RFC 3339.
DbResult<std::vector<records::AiGeneration>> list_generations(pg::Pool& pool, std::string_view tenant_id,
                                                              std::int32_t limit);
// The tenant's row with this id; nothing for another tenant's row or an unknown id.
DbResult<std::optional<records::AiGeneration>> get_generation(pg::Pool& pool, std::int64_t id,
                                                              std::string_view tenant_id);

}  // namespace db::app_db::ai_history
