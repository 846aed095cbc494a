#include "shell/app.h"

#include <vector>

namespace shell {

App::App(std::size_t workers) : pool_(workers) {}

App::~App() {
  // The lanes are stopped outside the lock: a running job may still reach state() or lane().
  std::vector<Lane*> lanes;
  {
    std::lock_guard lock(m_);
    for (auto& [name, lane] : lanes_) lanes.push_back(lane.get());
  }
  for (Lane* lane : lanes) lane->stop();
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
