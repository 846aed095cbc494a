/*
 * Converts the chat and letter records to and from JSON. Outgoing requests are built as a JSON
 * tree and dumped to text, while replies are parsed and then read field by field through nested
 * decoders for choices, messages and usage. Each decoder fills a local record and returns it only
 * if the reader finishes without error, so callers get a whole record or an error text, never a
 * partly filled one.
 */
#include "records/ai.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

// This specialisation, like those for Choice and Usage, must be declared before the code that
// decodes the type; C++ does not allow specialising a template after its first implicit use.
template <>
struct codec::Decode<records::MessageContent> {
  static kv::Result<records::MessageContent, std::string> from(const codec::Value& v) {
    records::MessageContent m;
    auto done = codec::ObjectReader(v, "struct MessageContent").required("role", m.role).required("content", m.content).finish();
    if (!done) return std::unexpected(std::move(done).error());
    return m;
  }
};

template <>
struct codec::Decode<records::Choice> {
  static kv::Result<records::Choice, std::string> from(const codec::Value& v) {
    records::Choice c;
    auto done = codec::ObjectReader(v, "struct Choice")
                    .required("index", c.index)
                    .required("message", c.message)
                    .optional("finish_reason", c.finish_reason)
                    .finish();
    if (!done) return std::unexpected(std::move(done).error());
    return c;
  }
};

template <>
struct codec::Decode<records::Usage> {
  static kv::Result<records::Usage, std::string> from(const codec::Value& v) {
    records::Usage u;
    auto done = codec::ObjectReader(v, "struct Usage")
                    .required("prompt_tokens", u.prompt_tokens)
                    .required("completion_tokens", u.completion_tokens)
                    .required("total_tokens", u.total_tokens)
                    .finish();
    if (!done) return std::unexpected(std::move(done).error());
    return u;
  }
};

namespace records {

namespace {

// The shortest decimal that reads back as the same float, as a JSON number (null when not
// finite). Parsed back as a double it keeps those digits when the writer prints it.
codec::Json float_number(float f) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(f)) return nullptr;
  char buf[32];
  // Converting the float directly to double would expose its rounding: 0.7f would print as about
  // 0.699999988. The shortest float text is "0.7", and reading that as a double keeps the short
  // form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // On failure end is one past the buffer, so this return must come before the terminator is
  // written. The terminator is needed because to_chars adds none and strtod reads up to it.
  if (ec != std::errc()) return nullptr;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

// Messages keep their order in the array, which carries the sequence of the conversation.
std::string encode_request_body(const ChatRequest& request) {
  codec::Json messages = codec::Json::array();
  for (const auto& m : request.messages) {
    codec::Json j = codec::Json::object();
    j["role"] = m.role;
    j["content"] = m.content;
    messages.push_back(std::move(j));
  }
  codec::Json j = codec::Json::object();
  j["model"] = request.model;
  j["messages"] = std::move(messages);
  j["max_tokens"] = request.max_tokens;
  // An absent temperature leaves the key out, while a present but non-finite one is written as
  // null.
  if (request.temperature) j["temperature"] = float_number(*request.temperature);
  return codec::dump(j);
}

kv::Result<InferenceResponse, std::string> decode_inference_response(std::string_view body) {
  auto value = codec::parse(body);
  // A syntax error and a wrong shape reach the caller the same way, as the error text.
  if (!value) return std::unexpected(std::move(value).error());
  InferenceResponse r;
  auto done = codec::ObjectReader(*value, "struct InferenceResponse")
                  .optional("id", r.id)
                  .required("choices", r.choices)
                  .optional("usage", r.usage)
                  .finish();
  if (!done) return std::unexpected(std::move(done).error());
  return r;
}

codec::Json encode(const PromptTemplate& t) {
  codec::Json j = codec::Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["description"] = t.description;
  j["prompt"] = t.prompt;
  j["case_type"] = t.case_type;
  return j;
}

codec::Json encode(const Placeholder& p) {
  codec::Json j = codec::Json::object();
  j["placeholder"] = p.placeholder;
  j["description"] = p.description;
  return j;
}

// Absent optionals keep their key with a null value, so each row has the same eight keys.
codec::Json encode(const AiGeneration& g) {
  codec::Json j = codec::Json::object();
  j["id"] = g.id;
  j["prompt"] = g.prompt;
  j["result"] = codec::opt(g.result);
  j["tokens_used"] = codec::opt(g.tokens_used);
  j["letter_type"] = codec::opt(g.letter_type);
  j["status"] = g.status;
  j["error_message"] = codec::opt(g.error_message);
  j["created_at"] = g.created_at;
  return j;
}

codec::Json encode(const AiGenerateResult& r) {
  codec::Json j = codec::Json::object();
  j["content"] = r.content;
  j["tokens_used"] = r.tokens_used;
  j["generation_id"] = r.generation_id;
  return j;
}

}  // namespace records

// The array form is read by position, so the order of these calls matters: case_type, template_id,
// prompt.
kv::Result<records::GenerateLetterRequest, std::string> codec::Decode<records::GenerateLetterRequest>::from(
    const codec::Value& v) {
  records::GenerateLetterRequest r;
  auto done = codec::ObjectReader(v, "struct GenerateLetterRequest")
                  .required("case_type", r.case_type)
                  .optional("template_id", r.template_id)
                  .optional("prompt", r.prompt)
                  .accept_array()
                  .finish();
  if (!done) return std::unexpected(std::move(done).error());
  return r;
}
