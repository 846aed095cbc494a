// The one call to the chat-completions service: a system and a user message posted as JSON with
// the bearer key, answered with the first choice's text and the reported token count. A fresh
// HTTP handle per call, no retry, no shared state; safe from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/result.h"
#include "core/settings.h"

namespace ai {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kLetterTimeout{120'000};
inline constexpr std::chrono::milliseconds kGenderTimeout{20'000};

struct ChatAnswer {
  std::string content;           // the first choice's content, unchanged
  std::uint32_t tokens_used = 0;  // usage.total_tokens, 0 without usage
};

struct ChatCall {
  std::string_view system;
  std::string_view user;
  std::uint32_t max_tokens = 0;
  std::optional<float> temperature;
  std::chrono::milliseconds timeout = kLetterTimeout;  // the whole exchange; connecting: kConnectTimeout
};

// Failures: RequestError (unsendable, refused URL, time-out, unreadable success body: "Failed to
// parse response: error decoding response body"), ApiError ("Status {code} {reason}: {body}",
// the body decoded by its charset and cut to net::kMaxErrorTextBytes; "The AI service refused
// the request: {text}" for a first choice with a null content and a refusal text, cut the same
// way) and EmptyResponse. Bodies are read up to net::kMaxReplyBytes. The URL must be https, or
// http to a loopback host. No text holds the key.
kv::Result<ChatAnswer, core::AiError> chat_completion(const core::AiServiceSettings& settings, const ChatCall& call);

// "404 Not Found", "299 <unknown status code>".
std::string status_line(long status);

}  // namespace ai
