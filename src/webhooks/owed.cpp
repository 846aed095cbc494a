/*
 * Follows an event from `owe` until it is settled as `handed` or `lost`, with every change made
 * under `m_`. `hand` and `drop` take it off `owed_` and wake `end`, which waits for the list to
 * empty and marks what remains as lost. After that, `write` and `hand` answer false for those
 * events.
 */
#include "webhooks/owed.h"

#include <algorithm>

namespace webhooks {

OwedEvents& OwedEvents::process() {
  static OwedEvents* events = new OwedEvents;  // used until the process ends
  return *events;
}

std::shared_ptr<OwedEvent> OwedEvents::owe(WebhookEvent event) {
  std::lock_guard lock(m_);
  if (ended_) return nullptr;
  auto owed = std::make_shared<OwedEvent>(OwedEvent{event});
  owed_.push_back(owed);
  return owed;
}

void OwedEvents::bind(OwedEvent& owed, std::string tenant_id) {
  std::lock_guard lock(m_);
  owed.tenant_id = std::move(tenant_id);
}

bool OwedEvents::write(OwedEvent& owed) {
  // `end` marks events lost under this same lock, so either the write is refused or `end` sees
  // `writing` set.
  std::lock_guard lock(m_);
  if (owed.state == OwedEvent::State::lost) return false;
  owed.writing = true;
  return true;
}

bool OwedEvents::hand(OwedEvent& owed) {
  {
    std::lock_guard lock(m_);
    if (owed.state == OwedEvent::State::lost) return false;
    owed.state = OwedEvent::State::handed;
    owed_.remove_if([&](const auto& o) { return o.get() == &owed; });
  }
  settled_.notify_all();
  return true;
}

void OwedEvents::drop(const std::shared_ptr<OwedEvent>& owed) {
  {
    std::lock_guard lock(m_);
    // A late or second call changes nothing, so a lost event stays lost.
    if (owed->state != OwedEvent::State::owed) return;
    owed->state = OwedEvent::State::handed;
    owed_.remove(owed);
  }
  settled_.notify_all();
}

std::vector<LostEvent> OwedEvents::end(std::chrono::steady_clock::time_point until) {
  std::vector<LostEvent> lost;
  std::unique_lock lock(m_);
  ended_ = true;
  settled_.wait_until(lock, until, [this] { return owed_.empty(); });
  for (const auto& o : owed_) {
    o->state = OwedEvent::State::lost;
    if (o->writing && !o->tenant_id.empty()) lost.push_back({o->tenant_id, o->event});
  }
  owed_.clear();
  return lost;
}

}  // namespace webhooks
