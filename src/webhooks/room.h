// The byte bounds of the events the delivery home holds, each event charged once from its
// queueing until its last delivery ended. An event up to a tenant's share is charged against
// that share and the total of all tenants. A larger one waits in a room of its own beside them,
// as large as the total, one of each tenant at a time, and one larger than the total only when
// the room is empty; it is charged whole. So a large event in flight leaves every share and the
// total free for the others: at most twice the total is held, or the total and one larger event.
// Not thread-safe: the home calls it under its lock.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace webhooks {

class Room {
 public:
  Room(std::size_t total_bytes, std::size_t tenant_bytes);

  // Charges `bytes` of an event of `tenant`; when there is no room, charges nothing and answers
  // the bound that was full ("its tenant's share of the delivery queue is full", "the delivery
  // queue is full").
  std::optional<std::string_view> take(const std::string& tenant, std::size_t bytes);
  // Gives back what `take` charged for one event.
  void give_back(const std::string& tenant, std::size_t bytes);
  // Bytes charged now.
  std::size_t held() const { return bytes_ + large_bytes_; }

 private:
  std::size_t total_, share_;
  std::size_t bytes_ = 0;  // the events up to a share
  std::unordered_map<std::string, std::size_t> tenants_;  // only tenants with such bytes charged
  std::size_t large_bytes_ = 0;  // the larger events
  std::set<std::string> large_;  // the tenants with a larger event charged
};

}  // namespace webhooks
