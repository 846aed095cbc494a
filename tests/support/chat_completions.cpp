/*
 * Runs an HTTP server on its own thread and answers each POST with a reply the test has set up. A
 * call goes from the listener to Impl::handle, which records it, picks a reply, waits out any
 * delay and fills the response. One mutex guards the replies, the records and the counters, so a
 * test can change or read them while calls are open.
 */
#include "support/chat_completions.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace test_support {

ChatReply ChatReply::completion(std::string_view content, std::uint32_t total_tokens) {
  // A total of 42 is reported as 1 prompt and 41 completion tokens. A total of 0 gives 0
  // completion tokens, since the unsigned subtraction would wrap.
  nlohmann::ordered_json j = {
      {"id", "chatcmpl-test"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", total_tokens > 0 ? total_tokens - 1 : 0}, {"total_tokens", total_tokens}}},
  };
  return {200, j.dump(), "application/json", false, {}};
}

ChatReply ChatReply::with(int status, std::string body, std::string content_type) {
  return {status, std::move(body), std::move(content_type), false, {}};
}

ChatReply ChatReply::silence() { return {200, "", "application/json", true, {}}; }

struct ChatCompletionsServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::string error;

  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<ChatReply> script;
  ChatReply fallback = ChatReply::completion("Dear {{first_name}},");
  std::vector<std::pair<std::string, ChatReply>> by_text;
  std::vector<ReceivedRequest> received;
  std::size_t in_flight = 0, most_in_flight = 0;
  bool stopping = false;

  // The caller must hold m, because this may pop the script. Texts are tried in the order they
  // were added, and a match leaves the script untouched.
  ChatReply reply_for(const std::string& body) {
    for (const auto& [text, reply] : by_text)
      if (body.find(text) != std::string::npos) return reply;
    if (script.empty()) return fallback;
    ChatReply reply = std::move(script.front());
    script.pop_front();
    return reply;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The arrival time is taken before locking, so time spent waiting for the mutex counts towards
    // the reply's delay.
    ReceivedRequest r{req.method, req.path, {}, req.body, std::chrono::steady_clock::now()};
    for (const auto& [key, value] : req.headers) r.headers.emplace_back(key, value);
    std::unique_lock lock(m);
    const auto arrived = r.at;
    received.push_back(std::move(r));
    most_in_flight = std::max(most_in_flight, ++in_flight);
    ChatReply reply = reply_for(req.body);
    if (reply.silent) {
      // Waiting releases the mutex, so other calls can be handled while this one hangs.
      cv.wait(lock, [this] { return stopping; });
      res.status = 500;
    } else {
      // With a zero delay the deadline has already passed and this returns at once. Stopping ends
      // a longer wait early, and the scripted reply is still filled in.
      cv.wait_until(lock, arrived + reply.delay, [this] { return stopping; });
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
    }
    --in_flight;
  }
};

ChatCompletionsServer::ChatCompletionsServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.server.Post(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) {
    s.error = "cannot bind a loopback port";
    return;
  }
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // Polls for about one second at most: 500 tries of 2 ms.
  for (int i = 0; i < 500 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!s.server.is_running()) s.error = "the fake service did not start";
}

ChatCompletionsServer::~ChatCompletionsServer() {
  {
    // Set under the mutex so that a handler between testing stopping and going to sleep cannot
    // miss the wake-up.
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  // There is no thread to join if binding failed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& ChatCompletionsServer::error() const { return impl_->error; }

std::string ChatCompletionsServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1/chat/completions";
}

void ChatCompletionsServer::script(std::vector<ChatReply> replies) {
  std::lock_guard lock(impl_->m);
  // Replaces whatever is left of an earlier script.
  impl_->script.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void ChatCompletionsServer::set_default(ChatReply reply) {
  std::lock_guard lock(impl_->m);
  impl_->fallback = std::move(reply);
}

void ChatCompletionsServer::reply_to(std::string text, ChatReply reply) {
  std::lock_guard lock(impl_->m);
  impl_->by_text.emplace_back(std::move(text), std::move(reply));
}

std::size_t ChatCompletionsServer::max_in_flight() const {
  std::lock_guard lock(impl_->m);
  return impl_->most_in_flight;
}

std::vector<ReceivedRequest> ChatCompletionsServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->received;
}

std::size_t ChatCompletionsServer::count() const {
  std::lock_guard lock(impl_->m);
  return impl_->received.size();
}

}  // namespace test_support
