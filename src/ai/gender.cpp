/*
 * Finds a gender for a name by asking the local database first and the chat service only when that
 * gives no M or F. The name is trimmed and upper-cased once, and that form is used for the lookup,
 * the prompt and the write-back. An accepted answer is saved to the local and then the application
 * database. Failures of the service or of saving never become errors for the caller, while a
 * failed local lookup does.
 */
#include "ai/gender.h"

#include <cstdio>

#include "ai/client.h"
#include "core/settings.h"
#include "core/unicode.h"
#include "db/app_db/gender_mappings.h"

namespace ai {
namespace {

// The single-character rule goes with the one-token limit on the call and with the parser, which
// accepts exactly M, F or U.
constexpr std::string_view kGenderSystemPrompt =
    "You are a name analysis expert. Predict the gender of the provided name. If it is a person's name (even if it "
    "looks like a surname), you MUST respond with exactly ONE character: 'M' or 'F' based on the most likely "
    "gender. Do NOT return 'U' or 'Unknown' for gender-neutral names or surnames; pick the most probable one. ONLY "
    "respond with 'U' if the input is explicitly a business or entity (e.g., LLC, INC, CORP, BANK, ACQUISITIONS).";

// A call that got no answer at all: it timed out or could not connect (not a refusal, an
// unreadable body or missing settings).
bool unanswered(const core::AiError& e) {
  // Tells the cases apart by the opening words chat_completion puts in its message, so a change to
  // that wording there changes the result here.
  return e.kind == core::AiError::Kind::RequestError && !e.detail.starts_with("Failed to parse response");
}

// An accepted answer ("M", "F" or "U") of the service in gender, or no gender on any failure.
GenderPrediction predict_with_ai(const std::string& name, std::chrono::milliseconds timeout) {
  auto settings = core::ai_service_settings();
  if (!settings) return {};
  // Kept in a named string because ChatCall holds only a view of it until the call returns.
  const std::string user = "Name: " + name;
  auto answer = chat_completion(settings->with_second_model(), {.system = kGenderSystemPrompt,
                                                                 .user = user,
                                                                 .max_tokens = 1,
                                                                 .temperature = 0.1f,
                                                                 .timeout = timeout});
  if (!answer) return {.gender = std::nullopt, .ai = unanswered(answer.error()) ? AiCall::unanswered : AiCall::failed};
  // Evens out case and surrounding space, so " m" is accepted as "M".
  std::string reply = core::upper_text(core::trim_unicode_space(answer->content));
  std::printf("[GenderDatabase] AI prediction for %s: '%s'\n", name.c_str(), reply.c_str());
  if (reply == "M" || reply == "F" || reply == "U") return {.gender = std::move(reply), .ai = AiCall::answered};
  // Any other text still counts as answered, but without a gender, so nothing is saved for it.
  return {.gender = std::nullopt, .ai = AiCall::answered};
}

// Both databases under the "US" country; each step's failure ends the write-back silently.
void save_prediction(db::GenderDatabase& gender_db, db::pg::Pool& app_pool, const std::string& name,
                     const std::string& gender) {
  auto local_us = gender_db.us_country_id();
  if (!local_us) return;
  // Two layers are checked: a failed query has already returned above, while a local database
  // without a US entry only skips the local save and goes on to the application database.
  if (*local_us && !gender_db.save_mapping(name, gender, **local_us)) return;
  auto remote_us = db::app_db::gender_mappings::us_country_id(app_pool);
  if (!remote_us || !*remote_us) return;
  (void)db::app_db::gender_mappings::save_mapping(app_pool, name, gender, **remote_us);
}

}  // namespace

std::string prepare_name(std::string_view name) { return core::upper_text(core::trim_unicode_space(name)); }

kv::Result<std::optional<std::string>> predict_gender(db::GenderDatabase& gender_db, db::pg::Pool& app_pool,
                                                      std::string_view name) {
  auto prediction = TRY(predict_gender(gender_db, app_pool, name, GenderOptions{}));
  return std::move(prediction.gender);
}

kv::Result<GenderPrediction> predict_gender(db::GenderDatabase& gender_db, db::pg::Pool& app_pool,
                                            std::string_view name, const GenderOptions& options) {
  const std::string prepared = prepare_name(name);
  if (prepared.empty()) return GenderPrediction{};
  auto local = TRY(gender_db.lookup_gender(prepared));
  // Only M or F settles the question locally. A stored "U" is treated like an unknown name and
  // goes on to the service if the options allow it.
  if (local && (*local == "M" || *local == "F")) return GenderPrediction{.gender = std::move(local)};
  if (!options.ask_ai) return GenderPrediction{};
  if (local)
    std::printf("[GenderDatabase] Local match for %s was '%s', attempting AI fallback...\n", prepared.c_str(),
                local->c_str());
  std::printf("[GenderDatabase] Name %s not found or inconclusive in local DB, calling AI...\n", prepared.c_str());
  auto prediction = predict_with_ai(prepared, options.timeout);
  // A "U" from the service is saved too, yet the test above does not accept it, so the same name
  // is asked about again next time.
  if (prediction.gender) save_prediction(gender_db, app_pool, prepared, *prediction.gender);
  return prediction;
}

}  // namespace ai
