#include "shell/app.h"

namespace shell {

App::App(std::size_t workers, std::size_t store_workers) : pool_(workers), store_pool_(store_workers) {}

App::~App() {
  store_pool_.stop();
  pool_.stop();
  store_pool_.join();
  pool_.join();
}

void App::emit(std::string_view name, const codec::Json& payload) { events_.broadcast(name, codec::dump(payload)); }

}  // namespace shell
