// Named events broadcast to every connected page. A broadcast only queues the event for each
// subscriber under a short lock, so any thread may call it without blocking on a slow page.
// A subscriber either waits with next() or is told through on_ready() that frames are there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Letters, digits and "-", "/", ":", "_"; not empty.
bool valid_event_name(std::string_view name);

class EventHub {
 public:
  // One connected page's queue of server-sent-event frames.
  class Subscription {
   public:
    // The next frame, or nothing when `wait` passed first or the subscription was closed.
    std::optional<std::string> next(std::chrono::milliseconds wait);
    bool closed() const;
    void close();
    // Called (on the pushing or closing thread, no lock held) whenever a frame arrives or the
    // subscription closes; keep it short, e.g. post to an event loop. Replaces an earlier one.
    void on_ready(std::function<void()> notify);

   private:
    friend class EventHub;
    void push(const std::string& frame);
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool closed_ = false;
    std::shared_ptr<std::function<void()>> notify_;
  };

  std::shared_ptr<Subscription> subscribe();
  // `payload_json` is the event's JSON text. An invalid name is dropped silently.
  void broadcast(std::string_view name, std::string_view payload_json);
  std::size_t subscribers() const;
  // Ends every subscription (at shutdown).
  void close_all();

 private:
  mutable std::mutex m_;
  std::vector<std::weak_ptr<Subscription>> subs_;
};

}  // namespace shell
