// The records of the chat-completions service and the letter commands, with their JSON forms:
// the request body sent to the service, the decoded reply, the letter request argument and the
// templates, placeholders, history rows and generation results. Plain data; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"

namespace records {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::uint32_t max_tokens = 0;
  std::optional<float> temperature;  // left out of the JSON when absent
};

// Compact JSON text; the temperature in the shortest form that reads back as the same float.
std::string encode_request_body(const ChatRequest& request);

struct MessageContent {
  std::string role;
  std::string content;
};

struct Choice {
  std::uint32_t index = 0;
  MessageContent message;
  std::optional<std::string> finish_reason;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct InferenceResponse {
  std::optional<std::string> id;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};

// Exactly one JSON value (white space after it allowed); unknown keys skipped, duplicate and
// missing required keys refused. The error is the reader's text.
kv::Result<InferenceResponse, std::string> decode_inference_response(std::string_view body);

// The argument "request" of ai_generate_letter.
struct GenerateLetterRequest {
  std::string case_type;
  std::optional<std::string> template_id;
  std::optional<std::string> prompt;
};

struct PromptTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string prompt;
  std::string case_type;
};

struct Placeholder {
  std::string placeholder;
  std::string description;
};

// One row of the letter history.
struct AiGeneration {
  std::int64_t id = 0;
  std::string prompt;
  std::optional<std::string> result;
  std::optional<std::int32_t> tokens_used;
  std::optional<std::string> letter_type;
  std::string status;
  std::optional<std::string> error_message;
  std::string created_at;
};

struct AiGenerateResult {
  std::string content;
  std::uint32_t tokens_used = 0;
  std::int64_t generation_id = 0;
};

codec::Json encode(const PromptTemplate& t);
codec::Json encode(const Placeholder& p);
codec::Json encode(const AiGeneration& g);
codec::Json encode(const AiGenerateResult& r);

}  // namespace records

template <>
struct codec::Decode<records::GenerateLetterRequest> {
  static kv::Result<records::GenerateLetterRequest, std::string> from(const codec::Value& v);
};
