// A write watch for tests: it refuses every step with `refusal` when set, and counts the steps
// that told it they changed something.
#pragma once

#include <optional>
#include <string_view>

#include "core/write_watch.h"

namespace test_support {

class TestWriteWatch final : public core::WriteWatch {
 public:
  explicit TestWriteWatch(std::optional<std::string_view> refusal = std::nullopt) : refusal_(refusal) {}
  std::optional<std::string_view> refusal_before_write() const override { return refusal_; }
  void wrote() override { ++writes; }

  int writes = 0;

 private:
  std::optional<std::string_view> refusal_;
};

}  // namespace test_support
