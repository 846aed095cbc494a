/*
 * Records the course of a letter generation and reads it back for a tenant. create_generation
 * yields the id that complete_generation or fail_generation later needs to close the row. Both
 * reads select the same columns in the same order, because one shared reader, row(), takes them by
 * position. Writes pass database errors up, while the reader replaces single unreadable columns by
 * defaults.
 */
#include "db/app_db/ai_history.h"

#include "core/time.h"

namespace db::app_db::ai_history {
namespace {

// Two insert statements exist because an absent user must be stored as NULL; binding the empty
// text would store an empty string instead.
constexpr std::string_view kInsertWithUser = R"SQL(
    INSERT INTO ai_generation_history (
        tenant_id, user_id, prompt, letter_type, status, created_at
    ) VALUES ($1, $2, $3, $4, 'pending', $5)
    RETURNING id
)SQL";

// Without the user parameter the later positions move down by one: the prompt is $2 here and $3
// above.
constexpr std::string_view kInsertWithoutUser = R"SQL(
    INSERT INTO ai_generation_history (
        tenant_id, user_id, prompt, letter_type, status, created_at
    ) VALUES ($1, NULL, $2, $3, 'pending', $4)
    RETURNING id
)SQL";

// The row is found by id alone, so callers must pass the id that create_generation returned.
constexpr std::string_view kComplete = R"SQL(
    UPDATE ai_generation_history
    SET result = $1, tokens_used = $2, status = $3
    WHERE id = $4
)SQL";

constexpr std::string_view kFail = R"SQL(
    UPDATE ai_generation_history
    SET status = 'failed', error_message = $1
    WHERE id = $2
)SQL";

// row() reads these columns by index, 0 for id to 7 for created_at. A change of order here must be
// made in kGet and row() too.
constexpr std::string_view kList = R"SQL(
    SELECT id, prompt, result, tokens_used, letter_type, status, error_message, created_at
    FROM ai_generation_history
    WHERE tenant_id = $1
    ORDER BY created_at DESC
    LIMIT $2
)SQL";

constexpr std::string_view kGet = R"SQL(
    SELECT id, prompt, result, tokens_used, letter_type, status, error_message, created_at
    FROM ai_generation_history
    WHERE id = $1 AND tenant_id = $2
)SQL";

// Rows written before created_at was set by this module hold the database's text of
// CURRENT_TIMESTAMP, "2026-12-15 21:24:27.447983+00" (offset of the session's zone, as hh,
// hh:mm or hh:mm:ss). Such a text is answered as RFC 3339 in UTC, like every other time; any
// other text as it is.
std::string rfc3339_created_at(std::string text) {
  // The offset is applied, not dropped: "2026-12-15 21:24:27.447983+02" is answered as
  // 19:24:27.447983 in UTC.
  auto at = core::parse_postgres_timestamptz(text);
  return at ? core::rfc3339_utc(*at) : text;
}

// Each column on its own: NULL or a value that does not read as its type takes the default.
records::AiGeneration row(const pg::Rows& rows, int i) {
  auto text = [&](int col) -> std::optional<std::string> {
    if (rows.is_null(i, col)) return std::nullopt;
    return std::string(rows.raw(i, col));
  };
  records::AiGeneration g;
  // A failed read is ignored here and not passed up, so one bad column does not make a whole list
  // fail.
  if (auto id = rows.int64(i, 0)) g.id = *id;
  g.prompt = text(1).value_or("");
  // Stays absent when NULL, unlike prompt and status, so a row without a letter can be told from
  // one with an empty letter.
  g.result = text(2);
  if (!rows.is_null(i, 3))
    if (auto tokens = rows.int32(i, 3)) g.tokens_used = *tokens;
  g.letter_type = text(4);
  g.status = text(5).value_or("unknown");
  g.error_message = text(6);
  g.created_at = rfc3339_created_at(text(7).value_or(""));
  return g;
}

}  // namespace

DbResult<std::int64_t> create_generation(pg::Pool& pool, std::string_view tenant_id, std::string_view user_id,
                                         std::string_view prompt, std::string_view letter_type) {
  const auto now = core::now_rfc3339();
  auto rows = user_id.empty()
                  ? TRY(pool.exec(kInsertWithoutUser, pg::Params().add(tenant_id).add(prompt).add(letter_type).add(now)))
                  : TRY(pool.exec(kInsertWithUser,
                                  pg::Params().add(tenant_id).add(user_id).add(prompt).add(letter_type).add(now)));
  // RETURNING gives one row for a successful insert; any other number is reported as not found
  // before the id is read.
  if (rows.size() != 1) return std::unexpected(DbError::not_found());
  return TRY(rows.int64(0, 0));
}

DbResult<void> complete_generation(pg::Pool& pool, std::int64_t id, std::string_view result, std::uint32_t tokens_used) {
  // Parameters follow $1 to $4 in order. The token count is widened to 64 bits, so a value above
  // 2147483647 does not turn negative.
  TRY(pool.exec(kComplete, pg::Params()
                               .add(result)
                               .add(static_cast<std::int64_t>(tokens_used))
                               .add("completed")
                               .add(id)));
  return {};
}

// Sets only the status and the message; result and tokens_used keep what they held. An id that
// matches no row still counts as success.
DbResult<void> fail_generation(pg::Pool& pool, std::int64_t id, std::string_view error_message) {
  TRY(pool.exec(kFail, pg::Params().add(error_message).add(id)));
  return {};
}

DbResult<std::vector<records::AiGeneration>> list_generations(pg::Pool& pool, std::string_view tenant_id,
                                                              std::int32_t limit) {
  auto rows = TRY(pool.exec(kList, pg::Params().add(tenant_id).add(limit)));
  std::vector<records::AiGeneration> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) out.push_back(row(rows, i));
  return out;
}

DbResult<std::optional<records::AiGeneration>> get_generation(pg::Pool& pool, std::int64_t id,
                                                              std::string_view tenant_id) {
  auto rows = TRY(pool.exec(kGet, pg::Params().add(id).add(tenant_id)));
  // An empty result is a success without a value, distinct from a failed statement.
  if (rows.size() == 0) return std::optional<records::AiGeneration>{};
  return std::optional<records::AiGeneration>(row(rows, 0));
}

}  // namespace db::app_db::ai_history
