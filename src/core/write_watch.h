// The steps that may change stored data (a database statement, a request that changes the file
// store, a chosen file written) ask the watch of the command running on their thread, if one is
// set, before they start, and tell it when they changed something. A thread without a watch
// pays one thread-local read per step.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace core {

class WriteWatch {
 public:
  // The text the step is refused with before it starts (it then changes nothing), or nothing.
  virtual std::optional<std::string_view> refusal_before_write() const = 0;
  // The step changed stored data, or may have (its outcome is unknown).
  virtual void wrote() = 0;

 protected:
  ~WriteWatch() = default;
};

namespace detail {
inline thread_local WriteWatch* t_write_watch = nullptr;
}  // namespace detail

// `watch` is this thread's watch for the scope's life; the one before comes back after it.
class ScopedWriteWatch {
 public:
  explicit ScopedWriteWatch(WriteWatch* watch) : outer_(std::exchange(detail::t_write_watch, watch)) {}
  ~ScopedWriteWatch() { detail::t_write_watch = outer_; }
  ScopedWriteWatch(const ScopedWriteWatch&) = delete;
  ScopedWriteWatch& operator=(const ScopedWriteWatch&) = delete;

 private:
  WriteWatch* outer_;
};

// Before a step that may write: the refusal of this thread's watch, or nothing.
inline std::optional<std::string_view> write_refusal() {
  const WriteWatch* w = detail::t_write_watch;
  return w ? w->refusal_before_write() : std::nullopt;
}

// After a step that changed stored data, or may have.
inline void note_write() {
  if (WriteWatch* w = detail::t_write_watch) w->wrote();
}

}  // namespace core
