// A command run on the dispatcher's workers, its reply delivered through a future.
#pragma once

#include <future>
#include <memory>
#include <string_view>

#include "shell/dispatcher.h"

namespace test_support {

inline std::future<shell::Reply> invoke(shell::Dispatcher& d, std::string_view command,
                                        std::string_view arguments = "{}") {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto answer = promise->get_future();
  d.invoke(command, arguments, [promise](shell::Reply r) { promise->set_value(std::move(r)); });
  return answer;
}

}  // namespace test_support
