// The chat-completions client against the fake service: the exact request, every reply case
// with its error text, the URL rule and the time-out.
#include <gtest/gtest.h>

#include "ai/client.h"
#include "records/ai.h"
#include "support/chat_completions.h"

namespace {

using test_support::ChatCompletionsServer;
using test_support::ChatReply;

constexpr const char* kKey = "kv-test-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abc";

core::AiServiceSettings settings_for(const ChatCompletionsServer& fake) {
  return {fake.url(), kKey, "letter-model", ""};
}

// The encoder's output is compared as raw text, so key order, spacing and number format all count.
// The temperature has to be the shortest text of the float: 0.7f widened to a double would print
// as 0.699999988079071.
TEST(ChatRequest, CompactBodyWithShortestFloat) {
  records::ChatRequest r{"m", {{"system", "s"}, {"user", "u"}}, 2000, 0.7f};
  EXPECT_EQ(records::encode_request_body(r),
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],"max_tokens":2000,"temperature":0.7})");
  // The closing brace in the searched text pins where the digits end: 0.10000000149011612, the
  // same float as a double, would not match.
  r.temperature = 0.1f;
  EXPECT_NE(records::encode_request_body(r).find(R"("temperature":0.1})"), std::string::npos);
  r.temperature = 1.0f;
  EXPECT_NE(records::encode_request_body(r).find(R"("temperature":1.0})"), std::string::npos);
  // Without a value the key is left out altogether, not sent as null.
  r.temperature.reset();
  EXPECT_EQ(records::encode_request_body(r).find("temperature"), std::string::npos);
}

// The body is compared byte for byte, which also shows that the key is not in it. Quotes and the
// line break arrive as JSON escapes, while é arrives as its two UTF-8 bytes c3 a9.
TEST(ChatCompletion, SendsExactlyOneRequestWithTheKeyInTheHeaderOnly) {
  ChatCompletionsServer fake;
  ASSERT_EQ(fake.error(), "");
  fake.set_default(ChatReply::completion("  Dear {{first_name}},\n", 57));
  auto answer = ai::chat_completion(settings_for(fake), {.system = "sys \"quoted\"\nline",
                                                         .user = "Prompt \u00e9",
                                                         .max_tokens = 2000,
                                                         .temperature = 0.7f});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->content, "  Dear {{first_name}},\n");  // unchanged, not trimmed
  EXPECT_EQ(answer->tokens_used, 57u);

  auto requests = fake.requests();
  // Fatal, because the next line reads the first element; the count also shows that nothing was
  // sent twice.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.body,
            "{\"model\":\"letter-model\",\"messages\":[{\"role\":\"system\",\"content\":\"sys \\\"quoted\\\"\\nline\"},"
            "{\"role\":\"user\",\"content\":\"Prompt \xc3\xa9\"}],\"max_tokens\":2000,\"temperature\":0.7}");
  EXPECT_EQ(r.header("Authorization").value_or(""), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  // The lookup above gives at most one value, so a second Content-Type would go unnoticed there;
  // this count takes in both spellings.
  int content_types = 0;
  for (const auto& [name, value] : r.headers) {
    if (name == "Content-Type" || name == "content-type") ++content_types;
    if (name != "Authorization") {
      EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    }
  }
  EXPECT_EQ(content_types, 1);
}

// Makes one call per scripted reply and compares the content or the error text. Status 200 and 299
// have their body decoded; 401, 429, 500 and 599 give an API error with the code, its reason
// phrase and the body. A refusal counts when it is a non-empty text and the content is null,
// missing or empty. A missing or null usage means 0 tokens, but one without total_tokens is a
// parse error.
TEST(ChatCompletion, EveryReplyCaseGivesItsResult) {
  struct Case {
    const char* what;
    ChatReply reply;
    std::string expected;  // the answer's content, or the error's display text after "!"
    std::uint32_t tokens = 0;
  };
  // Spliced between raw string pieces that open and close the choices array, so it must stay one
  // complete object without a trailing comma.
  const std::string choice = R"({"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":null})";
  // Position in the array picks the answer, not the index field: with index 5 first and index 0
  // second, "first" is expected, and a refusal in the second choice does not replace a null
  // content in the first. The index still has to be a non-negative integer, so 1.0 and -1 are
  // parse errors.
  const Case cases[] = {
      {"empty choices", ChatReply::with(200, R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"),
       "!Empty response from AI"},
      {"no usage", ChatReply::with(200, R"({"choices":[)" + choice + "]}"), "Hi", 0},
      {"null usage", ChatReply::with(200, R"({"choices":[)" + choice + R"(],"usage":null})"), "Hi", 0},
      {"extra keys", ChatReply::with(200, R"({"created":1,"model":"x","choices":[{"index":0,"extra":[1],"message":{"role":"a","content":"Hi","x":1}}]})"),
       "Hi", 0},
      {"two choices", ChatReply::with(200, R"({"choices":[{"index":5,"message":{"role":"a","content":"first"}},{"index":0,"message":{"role":"a","content":"second"}}]})"),
       "first", 0},
      {"empty content", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":""}}]})"), "", 0},
      {"status 299", ChatReply::with(299, R"({"choices":[)" + choice + "]}"), "Hi", 0},
      {"usage lacks total", ChatReply::with(200, R"({"choices":[)" + choice + R"(],"usage":{"prompt_tokens":1,"completion_tokens":1}})"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"null content", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":null}}]})"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"refusal", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":"I can't help with that."},"finish_reason":"stop"}]})"),
       "!API error: The AI service refused the request: I can't help with that."},
      {"refusal without content", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","refusal":"No."}}]})"),
       "!API error: The AI service refused the request: No."},
      {"refusal beside a content", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":"Hi","refusal":"No."}}]})"),
       "Hi", 0},
      {"refusal beside an empty content", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":"","refusal":"No."}}],"usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"),
       "!API error: The AI service refused the request: No."},
      {"empty refusal beside an empty content", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":"","refusal":""}}]})"),
       "", 0},
      {"null refusal", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":null,"refusal":null}}]})"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"refusal not a text", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":null,"refusal":7}}]})"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"refusal of a later choice", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":null}},{"index":1,"message":{"role":"a","content":null,"refusal":"No."}}]})"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"index 1.0", ChatReply::with(200, R"({"choices":[{"index":1.0,"message":{"role":"a","content":"x"}}]})"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"index -1", ChatReply::with(200, R"({"choices":[{"index":-1,"message":{"role":"a","content":"x"}}]})"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"numeric id", ChatReply::with(200, R"({"id":12,"choices":[)" + choice + "]}"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"duplicate key", ChatReply::with(200, R"({"choices":[],"choices":[]})"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"trailing text", ChatReply::with(200, R"({"choices":[)" + choice + "]} x"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"malformed JSON", ChatReply::with(200, R"({"choices":[)"),
       "!Request error: Failed to parse response: error decoding response body"},
      {"empty body", ChatReply::with(200, ""), "!Request error: Failed to parse response: error decoding response body"},
      {"401", ChatReply::with(401, R"({"error":{"message":"bad key"}})"),
       R"(!API error: Status 401 Unauthorized: {"error":{"message":"bad key"}})"},
      {"500 empty", ChatReply::with(500, "", "text/plain"), "!API error: Status 500 Internal Server Error: "},
      {"429", ChatReply::with(429, "slow down", "text/plain"), "!API error: Status 429 Too Many Requests: slow down"},
      {"unknown status", ChatReply::with(599, "odd", "text/plain"), "!API error: Status 599 <unknown status code>: odd"},
  };
  ChatCompletionsServer fake;
  ASSERT_EQ(fake.error(), "");
  for (const auto& c : cases) {
    fake.script({c.reply});
    auto answer = ai::chat_completion(settings_for(fake), {.system = "s", .user = "u", .max_tokens = 1, .temperature = 0.1f});
    // The mark picks the branch: "!Empty response from AI" expects a failure with the text after
    // the first character, "Hi" a success. An empty string has no mark and so expects a success
    // with empty content.
    if (c.expected.starts_with('!')) {
      // Fatal, since error() is read next; a wrong outcome therefore ends the loop and later cases
      // do not run.
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error().text(), c.expected.substr(1)) << c.what;
    } else {
      ASSERT_TRUE(answer) << c.what << ": " << answer.error().text();
      EXPECT_EQ(answer->content, c.expected) << c.what;
      EXPECT_EQ(answer->tokens_used, c.tokens) << c.what;
    }
  }
}

// Error texts carry the service's words as UTF-8, at most 4096 bytes of them before the cut mark.
// With 1 byte for x and 2 for each é, 2047 of them make 1 + 4094 = 4095 bytes; the next would end
// at 4097, so the cut falls before it and no character is split.
TEST(ChatCompletion, BodiesAreDecodedByTheirCharsetAndCut) {
  const std::string cut = "\u2026 [cut]";
  struct Case {
    const char* what;
    ChatReply reply;
    std::string expected;  // the error's display text
  };
  // A latin-1 label is read as windows-1252, so byte 80 becomes the euro sign. In the bad UTF-8
  // case ff and c3 give one replacement character each, and the bracket stays, as it is no
  // continuation byte. A NUL is dropped. The 6 MiB replies exceed the read cap of 4194304 bytes:
  // the error reply is still quoted from its start, while the success reply fails.
  const Case cases[] = {
      {"latin-1", ChatReply::with(503, "Dienst \xfc" "berlastet \x80 5", "text/plain; charset=ISO-8859-1"),
       "API error: Status 503 Service Unavailable: Dienst \u00fc" "berlastet \u20ac 5"},
      {"quoted charset", ChatReply::with(500, "caf\xe9", "text/html; charset=\"windows-1252\""),
       "API error: Status 500 Internal Server Error: caf\u00e9"},
      {"bad UTF-8", ChatReply::with(502, "bad \xff\xc3( end", "text/plain"),
       "API error: Status 502 Bad Gateway: bad \ufffd\ufffd( end"},
      {"NUL", ChatReply::with(500, std::string("a\0b", 3), "text/plain"), "API error: Status 500 Internal Server Error: ab"},
      {"long refusal", ChatReply::with(500, std::string(9000, 'x'), "text/plain"),
       "API error: Status 500 Internal Server Error: " + std::string(4096, 'x') + cut},
      {"cut inside a character", ChatReply::with(500, "x" + std::string(3000, '\xe9'), "text/plain; charset=latin1"),
       "API error: Status 500 Internal Server Error: x" + [] {
         std::string s;
         for (int i = 0; i < 2047; ++i) s += "\u00e9";
         return s;
       }() + cut},
      {"long refusal of the model", ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":null,"refusal":")" + std::string(9000, 'n') + "\"}}]}"),
       "API error: The AI service refused the request: " + std::string(4096, 'n') + cut},
      {"refusal past the read cap", ChatReply::with(500, std::string(6u << 20, 'y'), "text/plain"),
       "API error: Status 500 Internal Server Error: " + std::string(4096, 'y') + cut},
      {"success past the read cap", ChatReply::with(200, std::string(6u << 20, ' ')),
       "Request error: Failed to parse response: reply body larger than 4194304 bytes"},
  };
  ChatCompletionsServer fake;
  ASSERT_EQ(fake.error(), "");
  for (const auto& c : cases) {
    fake.script({c.reply});
    auto answer = ai::chat_completion(settings_for(fake), {.system = "s", .user = "u", .max_tokens = 1, .temperature = 0.1f});
    ASSERT_FALSE(answer) << c.what;
    const std::string text = answer.error().text();
    // Comparing inside EXPECT_TRUE keeps a failure short: the first 160 bytes and the size are
    // printed instead of two texts of some 4 kB.
    EXPECT_TRUE(text == c.expected) << c.what << ": " << text.substr(0, 160) << " ... " << text.size() << " bytes";
  }
}

TEST(ChatCompletion, RefusesPlainHttpAwayFromLoopbackAndUnsendableKeys) {
  // Three ways to break the URL rule, with one answer: plain http to a host that is not loopback,
  // another scheme even on loopback, and text that is no URL.
  for (const char* url : {"http://ai.example.test/v1/chat/completions", "ftp://127.0.0.1/x", "not a url"}) {
    auto answer = ai::chat_completion({url, kKey, "m", ""}, {.system = "s", .user = "u", .max_tokens = 1, .temperature = std::nullopt});
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().text(),
              "Request error: AI_API_URL must be an https URL (plain http only for a loopback host)");
  }
  // This address passes the URL rule, so the refusal has to come from the key. Its CR LF would end
  // the Authorization line and begin another header.
  ChatCompletionsServer fake;
  auto answer = ai::chat_completion({fake.url(), "key\r\nX-Injected: 1", "m", ""}, {.system = "s", .user = "u", .max_tokens = 1, .temperature = std::nullopt});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("Request error: ")) << answer.error().text();
  // The error must not repeat the key, and the count of 0 below shows that no request reached the
  // fake.
  EXPECT_EQ(answer.error().text().find("X-Injected"), std::string::npos);
  EXPECT_EQ(fake.count(), 0u);
}

// No reply comes, so the 400 ms bound passed with the request has to end the call.
TEST(ChatCompletion, ASilentServiceEndsWithARequestError) {
  ChatCompletionsServer fake;
  fake.set_default(ChatReply::silence());
  auto answer = ai::chat_completion(settings_for(fake),
                                    {.system = "s", .user = "u", .max_tokens = 1, .temperature = std::nullopt, .timeout = std::chrono::milliseconds(400)});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("Request error: ")) << answer.error().text();
  // The prefix alone would also fit a failed connection; this tells the two apart.
  EXPECT_NE(answer.error().text().find("timed out"), std::string::npos) << answer.error().text();
}

// Port 1 on loopback is taken to have no listener. Plain http passes the URL rule there, so the
// failure comes from connecting.
TEST(ChatCompletion, AnUnreachableServiceIsARequestError) {
  auto answer = ai::chat_completion({"http://127.0.0.1:1/v1/chat/completions", kKey, "m", ""},
                                    {.system = "s", .user = "u", .max_tokens = 1, .temperature = std::nullopt});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, core::AiError::Kind::RequestError);
  EXPECT_EQ(answer.error().text().find(kKey), std::string::npos);
}

}  // namespace
