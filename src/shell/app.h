// The application handle every command can reach: the event channel to all pages, the
// registry of shared state (each type registered once), the worker pool that runs command
// tasks and the small pool of the commands that wait on the store. Thread-safe.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

#include "codec/json.h"
#include "shell/events.h"

namespace shell {

// Threads of the store pool: this many store commands run at once, the rest wait in its queue.
inline constexpr std::size_t kStoreWorkers = 4;

class App {
 public:
  explicit App(std::size_t workers, std::size_t store_workers = kStoreWorkers);
  ~App();

  EventHub& events() { return events_; }
  // Sends an event to every page. Never fails: a bad name is dropped.
  void emit(std::string_view name, const codec::Json& payload);

  // Registers shared state once; a second registration of the same type is ignored.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }
  // The registered state of this type, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(m_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second);
  }

  boost::asio::thread_pool& runtime() { return pool_; }
  // Apart from runtime(), so that stalled store calls never hold the workers other commands need.
  boost::asio::thread_pool& store_runtime() { return store_pool_; }

 private:
  EventHub events_;
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::any> states_;
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool store_pool_;
};

}  // namespace shell
