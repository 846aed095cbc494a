// A point in the program where a test may run code of its own (to hold a thread there). Unset,
// passing it costs one relaxed atomic load. Safe from any thread.
#pragma once

#include <atomic>
#include <functional>

namespace core {

class TestHook {
 public:
  constexpr TestHook() = default;
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

  // Runs `*fn` at each pass from now on; nullptr: nothing runs. The function must outlive every
  // pass that may have started before it is unset.
  void set(const std::function<void()>* fn) { fn_.store(fn, std::memory_order_release); }

  void pass() const {
    if (fn_.load(std::memory_order_relaxed) == nullptr) return;
    if (const auto* fn = fn_.load(std::memory_order_acquire); fn && *fn) (*fn)();
  }

 private:
  std::atomic<const std::function<void()>*> fn_{nullptr};
};

}  // namespace core
