// The fixed vocabulary of the letter generator: the four built-in prompt templates, the
// mail-merge placeholders per case type, the letter system prompt and the check of a
// user-written prompt. Constants and pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/ai.h"

namespace ai {

// The system message of every letter request (414 characters).
extern const std::string_view kLetterSystemPrompt;

// The templates in the order "dui", "traffic", "criminal", "civil".
std::vector<records::PromptTemplate> default_prompts();
// The prompt of the "dui" template, sent when the user's prompt is blank.
std::string_view fallback_prompt();

// The twelve common placeholders, then the two civil ones for "civil", "lt" and
// "landlord-tenant" (compared lower-cased, untrimmed), else the four criminal ones.
std::vector<records::Placeholder> placeholders_for_case_type(std::string_view case_type);

// Nothing when acceptable, else "Prompt cannot be empty" (blank), "Prompt is too short" (under
// 20 bytes) or "Prompt is too long (max 10000 characters)" (over 10000 code points).
std::optional<std::string> validate_prompt(std::string_view prompt);

}  // namespace ai
