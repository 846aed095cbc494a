/*
 * Fans named events out to connected pages as server-sent-event frames. The hub holds only weak
 * references, so a subscription lives as long as its page's connection keeps it. Each subscription
 * has its own lock and queue; the hub's lock may be held while taking a subscription's, and never
 * the other way round.
 */
#include "shell/events.h"

#include <algorithm>

namespace shell {
namespace {
// A page that stops reading is dropped rather than letting its queue grow without bound.
constexpr std::size_t kMaxQueuedFrames = 10'000;
}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !frames_.empty(); });
  // Closing empties the queue, so an empty queue here means either a timeout or a closed
  // subscription; closed() tells them apart.
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

void EventHub::Subscription::close() {
  std::shared_ptr<std::function<void()>> notify;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    frames_.clear();
    // The shared copy keeps the callback alive if on_ready() replaces it meanwhile, and calling it
    // after unlocking lets it use next() or closed() without deadlock.
    notify = notify_;
  }
  cv_.notify_all();
  if (notify) (*notify)();
}

void EventHub::Subscription::on_ready(std::function<void()> notify) {
  std::lock_guard lock(m_);
  notify_ = notify ? std::make_shared<std::function<void()>>(std::move(notify)) : nullptr;
}

void EventHub::Subscription::push(const std::string& frame) {
  std::shared_ptr<std::function<void()>> notify;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    // With 10,000 frames waiting, the next push closes the subscription and drops them all.
    if (frames_.size() >= kMaxQueuedFrames) {
      closed_ = true;
      frames_.clear();
    } else {
      frames_.push_back(frame);
    }
    notify = notify_;
  }
  cv_.notify_one();
  if (notify) (*notify)();
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(m_);
  subs_.push_back(sub);
  return sub;
}

void EventHub::broadcast(std::string_view name, std::string_view payload_json) {
  if (!valid_event_name(name)) return;
  // A JSON text never holds a raw line break, so one data line carries it.
  std::string frame;
  // The fixed parts take 7 + 7 + 2 = 16 bytes.
  frame.reserve(name.size() + payload_json.size() + 16);
  frame.append("event: ").append(name).append("\ndata: ").append(payload_json).append("\n\n");
  std::vector<std::shared_ptr<Subscription>> live;
  {
    std::lock_guard lock(m_);
    // Ended subscriptions are cleared out here, on each broadcast.
    std::erase_if(subs_, [&](const std::weak_ptr<Subscription>& w) {
      auto s = w.lock();
      if (!s || s->closed()) return true;
      live.push_back(std::move(s));
      return false;
    });
  }
  // Pushed without the hub's lock, because callbacks run inside push() and may call the hub.
  for (auto& s : live) s->push(frame);
}

std::size_t EventHub::subscribers() const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (const auto& w : subs_)
    if (auto s = w.lock(); s && !s->closed()) ++n;
  return n;
}

void EventHub::close_all() {
  std::vector<std::shared_ptr<Subscription>> live;
  {
    std::lock_guard lock(m_);
    for (auto& w : subs_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    subs_.clear();
  }
  for (auto& s : live) s->close();
}

}  // namespace shell
