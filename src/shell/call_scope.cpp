/*
 * Tells a running command whether its caller is gone. A `CallScope` puts a signal in a
 * thread-local slot that `current_call` reads, and `CallSignal` runs its callbacks once when the
 * call ends. Apart from that, a locked process-wide set holds the names of commands that watch
 * their caller.
 */
#include "shell/call_scope.h"

#include <set>

namespace shell {
namespace {

thread_local std::shared_ptr<CallSignal> current;

struct Watched {
  std::mutex m;
  // `std::less<>` lets a `string_view` be looked up without building a string.
  std::set<std::string, std::less<>> names;
};

Watched& watched() {
  static Watched w;
  return w;
}

}  // namespace

void CallSignal::end() {
  std::lock_guard lock(m_);
  if (ended_) return;
  ended_ = true;
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  // Runs under the lock, so `forget` on another thread waits for the callbacks; the recursive
  // mutex lets a callback use this signal itself.
  for (auto& [id, f] : callbacks) f();
}

bool CallSignal::ended() const {
  std::lock_guard lock(m_);
  return ended_;
}

std::uint64_t CallSignal::on_end(std::function<void()> f) {
  std::lock_guard lock(m_);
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

std::shared_ptr<CallSignal> current_call() { return current; }

// Saving the outer signal lets scopes nest; they must end in reverse order, on the thread that
// opened them.
CallScope::CallScope(std::shared_ptr<CallSignal> signal) : previous_(std::move(current)) { current = std::move(signal); }

CallScope::~CallScope() { current = std::move(previous_); }

void watch_caller(std::string name) {
  auto& w = watched();
  std::lock_guard lock(w.m);
  w.names.insert(std::move(name));
}

bool watches_caller(std::string_view name) {
  auto& w = watched();
  std::lock_guard lock(w.m);
  return w.names.contains(name);
}

}  // namespace shell
