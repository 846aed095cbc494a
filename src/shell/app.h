// The application handle every command can reach: the event channel to all pages, the
// registry of shared state (each type registered once), the worker pool that runs command
// tasks and the named bounded lanes of work that waits on a slow peer. Thread-safe.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

#include "codec/json.h"
#include "shell/events.h"
#include "shell/lane.h"

namespace shell {

class App {
 public:
  explicit App(std::size_t workers);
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
  // The lane of this name, made from `spec` on first use (a later spec is ignored).
  Lane& lane(std::string_view name, const LaneSpec& spec);

 private:
  EventHub events_;
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::any> states_;
  std::unordered_map<std::string, std::unique_ptr<Lane>> lanes_;
  boost::asio::thread_pool pool_;
};

}  // namespace shell
