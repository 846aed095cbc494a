/*
 * Generates letters through the AI service and serves the history of those attempts. A generation
 * first inserts its history row, then calls the service, then moves the row to "completed" or
 * "failed" through write_outcome, so that a failed call is on record too. The history reads pass
 * the session user's tenant to each query. Database errors are worded by database_text before they
 * reach the caller.
 */
#include "commands/ai_letters.h"

#include <fmt/format.h>

#include "ai/client.h"
#include "ai/prompts.h"
#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "commands/lanes.h"
#include "commands/gender.h"
#include "core/unicode.h"
#include "db/app_db/ai_history.h"
#include "records/ai.h"
#include "records/encode.h"

namespace commands {
namespace {

using codec::Json;
using core::AiError;
namespace history = db::app_db::ai_history;

constexpr std::uint32_t kLetterMaxTokens = 2000;
constexpr float kLetterTemperature = 0.7f;
constexpr std::int32_t kDefaultHistoryLimit = 20;

// A Database error passes on only its detail, other kinds their full text; both are then worded as
// an AiError.
std::string database_text(const db::app_db::DbError& e) {
  return AiError::database_error(e.kind == db::app_db::DbError::Kind::Database ? e.detail : e.text()).text();
}

// A final-state write of the history row, tried a second time when the first fails; a failure
// of both is logged, since the row then stays "pending".
template <class Write>
db::app_db::DbResult<void> write_outcome(std::int64_t id, std::string_view what, Write write) {
  // The write may run twice, so the callable must leave whatever it captured intact for a second
  // call.
  auto done = write();
  if (done) return done;
  fmt::print(stderr, "[ai] generation {}: status \"{}\" not written, retrying: {}\n", id, what, done.error().text());
  done = write();
  if (!done)
    fmt::print(stderr, "[ai] generation {} stays pending: status \"{}\" not written: {}\n", id, what,
               done.error().text());
  return done;
}

kv::Result<Json> ai_get_placeholders(shell::Invocation& in) {
  // Without a caseType the answer is the placeholder list for "Criminal".
  auto case_type = TRY(in.arg<std::optional<std::string>>("caseType"));
  return records::encode_list(ai::placeholders_for_case_type(case_type.value_or("Criminal")));
}

kv::Result<Json> ai_get_default_prompts(shell::Invocation&) { return records::encode_list(ai::default_prompts()); }

kv::Result<Json> ai_generate_letter(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  // This argument and userId are decoded and dropped: a decoding error still ends the call, but
  // the values below come from the session user.
  TRY(in.arg<std::string>("tenantId"));
  TRY(in.arg<std::optional<std::string>>("userId"));
  auto request = TRY(in.arg<records::GenerateLetterRequest>("request"));

  // Session and settings are both checked before the history row exists, so a failure of either
  // leaves no "pending" row behind.
  auto user = TRY(guard::load_session_user(state->app_db));
  auto settings = TRY(core::ai_service_settings());

  // A blank prompt sends the "dui" template unchecked; any other is checked and sent untrimmed.
  const std::string asked = request.prompt.value_or("");
  std::string prompt;
  if (core::trim_unicode_space(asked).empty()) {
    prompt = std::string(ai::fallback_prompt());
  } else {
    if (auto refused = ai::validate_prompt(asked)) return kv::fail(*refused);
    prompt = asked;
  }
  const std::string letter_type = request.template_id.value_or("custom");

  auto& pool = *state->app_db.pool;
  // The insert comes before the request because both outcomes need its id; when it fails, nothing
  // is sent to the service.
  auto id = history::create_generation(pool, user.tenant_id, user.user_id, prompt, letter_type);
  if (!id) return kv::fail(database_text(id.error()));

  auto answer = ai::chat_completion(settings, {.system = ai::kLetterSystemPrompt,
                                               .user = prompt,
                                               .max_tokens = kLetterMaxTokens,
                                               .temperature = kLetterTemperature,
                                               .timeout = ai::kLetterTimeout});
  if (!answer) {
    // The same text goes to the row and to the caller. The result of the write is ignored so that
    // the caller sees the AI error, not a database one.
    const std::string message = answer.error().text();
    (void)write_outcome(*id, "failed", [&] { return history::fail_generation(pool, *id, message); });
    return kv::fail(message);
  }
  // The database refuses NUL in text: what is shown is what is stored.
  std::erase(answer->content, '\0');
  // The content is read by reference and may be needed for a second write, so it is moved out only
  // in the final return.
  auto complete = [&] { return history::complete_generation(pool, *id, answer->content, answer->tokens_used); };
  if (auto done = write_outcome(*id, "completed", complete); !done) return kv::fail(database_text(done.error()));
  return records::encode(records::AiGenerateResult{std::move(answer->content), answer->tokens_used, *id});
}

kv::Result<Json> ai_get_history(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  TRY(in.arg<std::string>("tenantId"));
  auto limit = TRY(in.arg<std::optional<std::int32_t>>("limit"));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto rows = history::list_generations(*state->app_db.pool, user.tenant_id, limit.value_or(kDefaultHistoryLimit));
  if (!rows) return kv::fail(database_text(rows.error()));
  return records::encode_list(*rows);
}

kv::Result<Json> ai_get_generation(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  TRY(in.arg<std::string>("tenantId"));
  auto id = TRY(in.arg<std::int64_t>("generationId"));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto row = history::get_generation(*state->app_db.pool, id, user.tenant_id);
  if (!row) return kv::fail(database_text(row.error()));
  // Two levels are unpacked: the outer result is the query's success, the inner one the row. No
  // row for this id and tenant answers null, not an error.
  if (!*row) return Json(nullptr);
  return records::encode(**row);
}

}  // namespace

void register_letter_commands(shell::Dispatcher& d) {
  d.add("ai_get_placeholders", shell::Mode::Task, guarded_read(ai_get_placeholders));
  d.add("ai_get_default_prompts", shell::Mode::Task, guarded_read(ai_get_default_prompts));
  // The generation waits on the service, so it runs on its own lane and not as a task like the
  // reads; it also writes, hence guarded instead of guarded_read.
  d.add("ai_generate_letter", d.app().lane(kAiLetterLaneName, kAiLetterLane), guarded(ai_generate_letter));
  d.add("ai_get_history", shell::Mode::Task, guarded_read(ai_get_history));
  d.add("ai_get_generation", shell::Mode::Task, guarded_read(ai_get_generation));
}

void register_ai_commands(shell::Dispatcher& d) {
  register_letter_commands(d);
  register_gender_commands(d);
}

}  // namespace commands
