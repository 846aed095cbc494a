/*
 * Runs queued POSTs on one thread over a libcurl multi handle and reports a finished one through
 * its callback. The mutex guards the queue and the stop flag; the map of running transfers is
 * local to the loop and needs no lock. The wake-up call cuts the loop's poll short for new work
 * and for stopping.
 */
#include "webhooks/sender.h"

#include <unordered_map>

#include "net/curl_tls.h"

namespace webhooks {

Sender::Sender() {
  net::curl_global_once();
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

Sender::~Sender() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  if (multi_) curl_multi_wakeup(multi_);
  // The loop uses the multi handle until it returns, so the join precedes the cleanup.
  if (thread_.joinable()) thread_.join();
  if (multi_) curl_multi_cleanup(multi_);
}

void Sender::send(std::unique_ptr<Post> post, Done done) {
  {
    std::lock_guard lock(m_);
    if (!stopping_ && multi_) {
      incoming_.push_back(Transfer{std::move(post), std::move(done)});
      curl_multi_wakeup(multi_);
      return;
    }
  }
  if (done) done(kv::fail("Request failed: the application is stopping"));
}

void Sender::run() {
  if (!multi_) return;
  std::unordered_map<CURL*, Transfer> running;
  for (;;) {
    std::vector<Transfer> added;
    {
      std::lock_guard lock(m_);
      if (stopping_) break;
      added.swap(incoming_);
    }
    for (auto& t : added) {
      CURL* h = t.post->handle();
      if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
        t.done(kv::fail("Request failed: could not start the transfer"));
        continue;
      }
      running.emplace(h, std::move(t));
    }
    int still = 0;
    curl_multi_perform(multi_, &still);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running.find(msg->easy_handle);
      if (it == running.end()) continue;
      // Copied first, since libcurl's message does not outlive the removal of its handle.
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi_, msg->easy_handle);
      Transfer t = std::move(it->second);
      running.erase(it);
      auto outcome = t.post->outcome(rc);
      t.post.reset();
      try {
        t.done(std::move(outcome));
      } catch (...) {
      }
    }
    // Woken at least once a second, so a transfer with nothing moving still runs its stall check.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Handles leave the multi handle before the map destroys their posts.
  for (auto& [h, t] : running) curl_multi_remove_handle(multi_, h);
}

}  // namespace webhooks
