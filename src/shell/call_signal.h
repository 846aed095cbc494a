// Whether the caller of a command is still there. The host gives each /ipc call a CallSignal
// and ends it when the call's connection closes (or the host stops) before the answer is sent;
// a command body reads it from its Invocation. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

}  // namespace shell
