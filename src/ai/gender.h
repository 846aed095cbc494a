// Gender prediction of a first name for the lead exports: the local gender database first (the
// "US" mapping preferred), the chat-completions service as the fallback, and an accepted AI
// answer written back to the local and the application database. Keeps nothing between calls;
// safe from any worker thread (each statement takes its own pooled connection).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai/client.h"
#include "core/result.h"
#include "db/gender_db.h"
#include "db/pg/pool.h"

namespace ai {

// The name as looked up, sent and stored: trimmed of Unicode white space, fully upper-cased.
std::string prepare_name(std::string_view name);

// "M" or "F" from gender.db, "M", "F" or "U" from the AI service, or nothing (an empty name, no
// usable AI answer, AI settings missing). Only a failed local lookup is an error. The AI call
// uses AI_SECOND_MODEL (AI_MODEL without it) and gives up after 20 seconds.
kv::Result<std::optional<std::string>> predict_gender(db::GenderDatabase& gender_db, db::pg::Pool& app_pool,
                                                      std::string_view name);

struct GenderOptions {
  std::chrono::milliseconds timeout = kGenderTimeout;  // the whole AI exchange
  bool ask_ai = true;                                  // false: gender.db only, nothing logged
};

// What became of the AI call of one prediction.
enum class AiCall {
  not_made,    // answered locally, an empty name, AI not allowed or its settings missing
  answered,    // the service replied, usable or not
  failed,      // refused or unreadable
  unanswered,  // timed out or could not connect
};

struct GenderPrediction {
  std::optional<std::string> gender;
  AiCall ai = AiCall::not_made;
};

// predict_gender with the given options, saying how the AI call went.
kv::Result<GenderPrediction> predict_gender(db::GenderDatabase& gender_db, db::pg::Pool& app_pool,
                                            std::string_view name, const GenderOptions& options);

}  // namespace ai
