// A fake chat-completions service on 127.0.0.1 (ephemeral port) for tests: records the exact
// request bytes and headers of every call and answers with scripted replies, in order, then with
// the default reply (a call whose body holds a text given to reply_to gets that text's reply
// instead); a reply may wait before it is sent. Counts the calls in flight at once.
// Thread-safe; the destructor releases silent and waiting calls and stops the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/webhook_receiver.h"

namespace test_support {

struct ChatReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool silent = false;  // no answer until the server stops
  std::chrono::milliseconds delay{0};  // sent this long after the request arrived

  // A 200 reply with one choice of this content and the three usage counts (total as given).
  static ChatReply completion(std::string_view content, std::uint32_t total_tokens = 42);
  static ChatReply with(int status, std::string body, std::string content_type = "application/json");
  static ChatReply silence();
};

class ChatCompletionsServer {
 public:
  ChatCompletionsServer();
  ~ChatCompletionsServer();
  ChatCompletionsServer(const ChatCompletionsServer&) = delete;
  ChatCompletionsServer& operator=(const ChatCompletionsServer&) = delete;

  // Empty when listening; otherwise why not.
  const std::string& error() const;
  // "http://127.0.0.1:{port}/v1/chat/completions".
  std::string url() const;

  // The next calls get these replies, in order; later calls get the default.
  void script(std::vector<ChatReply> replies);
  void set_default(ChatReply reply);
  // Every call whose body contains `text` gets this reply, before the script.
  void reply_to(std::string text, ChatReply reply);

  // The most calls that were open at the same moment.
  std::size_t max_in_flight() const;

  std::vector<ReceivedRequest> requests() const;
  std::size_t count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
