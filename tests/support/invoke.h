// A command run on the dispatcher's workers, its reply delivered through a future.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dispatcher.h"

namespace test_support {

// `scope`: the scope the calling page states (its organisation), as the host passes it on.
inline std::future<shell::Reply> invoke(shell::Dispatcher& d, std::string_view command,
                                        std::string_view arguments = "{}",
                                        std::optional<std::string> scope = std::nullopt) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto answer = promise->get_future();
  d.invoke(command, arguments, [promise](shell::Reply r) { promise->set_value(std::move(r)); },
           shell::Caller{nullptr, std::move(scope)});
  return answer;
}

}  // namespace test_support
