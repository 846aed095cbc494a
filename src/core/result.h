// Errors as values. A fallible function returns Result<T>; TRY passes a failure up in one line.
// Every error type with a `text()` converts to Error, whose text is what the user sees.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace kv {

// The user-visible text of a failure.
struct Error {
  std::string text;

  Error() = default;
  Error(std::string t) : text(std::move(t)) {}
  Error(const char* t) : text(t) {}
  template <class E>
    requires requires(const E& e) {
      { e.text() } -> std::convertible_to<std::string>;
    }
  Error(const E& e) : text(e.text()) {}

  bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace kv

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// otherwise yields the value (or void).
#define TRY(...)                                              \
  ({                                                          \
    auto&& kv_try_result_ = (__VA_ARGS__);                    \
    if (!kv_try_result_) [[unlikely]]                         \
      return std::unexpected(std::move(kv_try_result_).error()); \
    std::move(kv_try_result_).value();                        \
  })
