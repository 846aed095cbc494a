// Whether the caller of a command is still there. The host gives each /ipc call a CallSignal
// and ends it when the call's connection closes (or the host stops) before the answer is sent.
// A body that runs on the thread invoking it (Mode::Immediate) sees its call's signal through
// current_call(); the host runs a command marked with watch_caller() on a worker, so such a
// body may wait long. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace shell {

class CallSignal {
 public:
  // Ends the call: each callback runs once, here. Later calls do nothing.
  void end();
  bool ended() const;
  // Runs `f` when the call ends (at once when it has ended); the id forgets it again.
  std::uint64_t on_end(std::function<void()> f);
  // After forget returns, the callback is not running and never runs.
  void forget(std::uint64_t id);

 private:
  mutable std::recursive_mutex m_;
  bool ended_ = false;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks_;
};

// The signal of the call this thread runs inside a CallScope, or null.
std::shared_ptr<CallSignal> current_call();

class CallScope {
 public:
  explicit CallScope(std::shared_ptr<CallSignal> signal);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::shared_ptr<CallSignal> previous_;
};

// Marks a command whose body watches its caller; registration time only.
void watch_caller(std::string name);
bool watches_caller(std::string_view name);

}  // namespace shell
