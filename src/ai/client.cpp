/*
 * Sends one chat request over libcurl and turns whatever comes back into either an answer or one
 * of three kinds of error. The endpoint and key are checked before a handle exists, then the
 * request is encoded, posted and read into a capped buffer. The outcome is sorted in a fixed
 * order: body too long, transfer failure, non-2xx status, refusal inside a 2xx reply, unreadable
 * reply, no choices. Each test relies on the earlier ones having returned, so reordering them
 * changes which error a caller sees.
 */
#include "ai/client.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "codec/json.h"
#include "net/curl_post.h"
#include "net/curl_tls.h"
#include "net/http_status.h"
#include "net/reply_body.h"
#include "net/url_text.h"
#include "records/ai.h"

namespace ai {
namespace {

constexpr std::string_view kRefusedUrl = "AI_API_URL must be an https URL (plain http only for a loopback host)";

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The text of a reply whose first choice, instead of a content (absent, null or empty), holds
// the service's refusal; an empty refusal beside an empty content is no refusal.
std::optional<std::string> refusal_of(std::string_view body) {
  // Parses the body again as a plain tree, so a refusal can be found even when the typed decoder
  // rejected the reply. Any missing or mistyped step on the way to the first message means no
  // refusal.
  auto reply = codec::parse(body);
  if (!reply) return std::nullopt;
  const codec::Value* choices = reply->find("choices");
  if (!choices || !choices->is_array() || choices->items().empty()) return std::nullopt;
  const codec::Value* message = choices->items().front().find("message");
  if (!message) return std::nullopt;
  const codec::Value* content = message->find("content");
  const codec::Value* refusal = message->find("refusal");
  if (!refusal || !refusal->is_string()) return std::nullopt;
  // With no content at all, any refusal string counts, even an empty one; beside an empty content
  // string it must have text.
  if (!content || content->is_null()) return refusal->as_string();
  if (content->is_string() && content->as_string().empty() && !refusal->as_string().empty())
    return refusal->as_string();
  return std::nullopt;
}

}  // namespace

std::string status_line(long status) { return fmt::format("{} {}", status, net::reason_phrase(status)); }

kv::Result<ChatAnswer, core::AiError> chat_completion(const core::AiServiceSettings& settings, const ChatCall& call) {
  using core::AiError;
  net::curl_global_once();
  if (!net::secure_or_loopback(settings.endpoint_url)) return std::unexpected(AiError::request_error(std::string(kRefusedUrl)));
  // The view is given length 3 so that the NUL is searched for too. A line break in the key would
  // end the header early and start another, and a NUL would cut it short at c_str().
  if (settings.api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return std::unexpected(AiError::request_error("builder error: invalid header value for Authorization"));

  records::ChatRequest request{settings.model,
                               {{"system", std::string(call.system)}, {"user", std::string(call.user)}},
                               call.max_tokens,
                               call.temperature};
  const std::string body = records::encode_request_body(request);

  Handle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(AiError::request_error("could not create an HTTP client"));
  CURL* h = curl.get();
  HeaderList headers(nullptr, curl_slist_free_all);
  // An "Expect:" line with no value makes libcurl leave out its own Expect: 100-continue header,
  // which it may otherwise add to larger posts and then wait on.
  for (const std::string& line : {std::string("Content-Type: application/json"), "Authorization: Bearer " + settings.api_key,
                                  std::string("Expect:")}) {
    // On failure curl_slist_append returns null and leaves the old list intact, still owned by
    // headers. On success it returns the head of the same list, so the old pointer is released
    // first; a plain reset would free the list just extended.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return std::unexpected(AiError::request_error("out of memory"));
    (void)headers.release();
    headers.reset(next);
  }

  net::CappedBody answer;
  // Zeroed so that an empty first character means libcurl wrote no message, in which case the
  // generic text for the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string extra_ca = net::extra_ca_file();
  net::set_post(h, settings.endpoint_url, headers.get(), body, answer, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  net::verify_tls(h, extra_ca);

  const CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no response head arrived, which is how a failed connection is told from a reply
  // that broke off.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status <= 299;
  // A refusal's body as text: decoded by its charset, cut to an excerpt.
  auto refusal = [&] {
    // The string belongs to the curl handle and is null when the reply had no Content-Type, so it
    // is used while the handle lives.
    char* content_type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
    const std::string text = net::decode_text(answer.bytes, content_type ? content_type : "");
    const std::string excerpt = net::error_excerpt(text, net::kMaxErrorTextBytes, answer.overflowed);
    return AiError::api_error(fmt::format("Status {}: {}", status_line(status), excerpt));
  };
  // Tested before the transfer code, so a body over the cap is reported with its limit, or as the
  // service's refusal with an excerpt, and not as a transfer error.
  if (answer.overflowed) {
    if (!success) return std::unexpected(refusal());
    return std::unexpected(AiError::request_error("Failed to parse response: " + net::overflow_text(answer.limit)));
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A success head whose body did not arrive whole is a body that cannot be read.
    if (success) return std::unexpected(AiError::request_error("Failed to parse response: " + why));
    // A refusal whose body could not be read whole shows with an empty body.
    if (status > 0) return std::unexpected(AiError::api_error(fmt::format("Status {}: ", status_line(status))));
    return std::unexpected(AiError::request_error(why));
  }
  if (!success) return std::unexpected(refusal());

  auto reply = records::decode_inference_response(answer.bytes);
  // True for a reply that did not decode or whose first choice is empty. A decoded reply without
  // choices is left out and ends as an empty response below.
  const bool no_content = !reply || (!reply->choices.empty() && reply->choices.front().message.content.empty());
  if (no_content) {
    if (auto refused = refusal_of(answer.bytes))
      return std::unexpected(AiError::api_error("The AI service refused the request: " + net::error_excerpt(*refused)));
  }
  if (!reply) return std::unexpected(AiError::request_error("Failed to parse response: error decoding response body"));
  if (reply->choices.empty()) return std::unexpected(AiError::empty_response());
  return ChatAnswer{std::move(reply->choices.front().message.content), reply->usage ? reply->usage->total_tokens : 0};
}

}  // namespace ai
