#include "shell/app.h"

namespace shell {

App::App(std::size_t workers) : pool_(workers) {}

App::~App() {
  {
    std::lock_guard lock(m_);
    for (auto& [name, lane] : lanes_) lane->stop();
  }
  pool_.stop();
  pool_.join();
}

void App::emit(std::string_view name, const codec::Json& payload) { events_.broadcast(name, codec::dump(payload)); }

Lane& App::lane(std::string_view name, const LaneSpec& spec) {
  std::lock_guard lock(m_);
  auto [it, added] = lanes_.try_emplace(std::string(name));
  if (added) it->second = std::make_unique<Lane>(spec);
  return *it->second;
}

}  // namespace shell
