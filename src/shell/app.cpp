#include "shell/app.h"

namespace shell {

App::App(std::size_t workers) : pool_(workers) {}

App::~App() {
  pool_.stop();
  pool_.join();
}

void App::emit(std::string_view name, const codec::Json& payload) { events_.broadcast(name, codec::dump(payload)); }

}  // namespace shell
