/*
 * Keeps the end-of-call state and its callbacks under one recursive mutex. As `end` holds it while
 * callbacks run, a thread calling `forget` must not hold a lock that a callback needs.
 */
#include "shell/call_signal.h"

namespace shell {
void CallSignal::end() {
  std::lock_guard lock(m_);
  if (ended_) return;
  ended_ = true;
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, f] : callbacks) f();
}

bool CallSignal::ended() const {
  std::lock_guard lock(m_);
  return ended_;
}

std::uint64_t CallSignal::on_end(std::function<void()> f) {
  std::lock_guard lock(m_);
  // Ids start at 1, which leaves 0 free to mean no callback.
  const auto id = ++last_id_;
  if (ended_) {
    f();
    return id;
  }
  callbacks_.emplace(id, std::move(f));
  return id;
}

void CallSignal::forget(std::uint64_t id) {
  std::lock_guard lock(m_);
  callbacks_.erase(id);
}

}  // namespace shell
