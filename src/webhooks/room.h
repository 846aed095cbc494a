// The byte bounds of the events the delivery home holds, each event charged once from its
// queueing (or its wait for its webhooks' read) until its last delivery ended. An event up to a
// tenant's share is charged against that share and the total of all tenants. A larger one is
// charged whole in a room of its own beside them, as large as the total, one of each tenant at a
// time, and one larger than the total only when the room is empty; so a large event in flight
// leaves every share and the total free for the others: at most twice the total is held, or the
// total and one larger event. A larger event that finds no room waits for it, counted against
// the bounds of the waiting events (a tenant's and all tenants'), and enters it as it drains, a
// tenant's in the order they came. Not thread-safe: the home calls it under its lock.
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
  Room(std::size_t total_bytes, std::size_t tenant_bytes, std::size_t waiting_bytes, std::size_t tenant_waiting_bytes);

  // Charges `bytes` of an event of `tenant`; when there is no room, charges nothing and answers
  // the bound that was full ("its tenant's share of the delivery queue is full", "the delivery
  // queue is full").
  std::optional<std::string_view> take(const std::string& tenant, std::size_t bytes);
  // Gives back what `take` charged for one event.
  void give_back(const std::string& tenant, std::size_t bytes);
  // Whether an event of `bytes` is larger than a tenant's share.
  bool larger(std::size_t bytes) const { return bytes > share_; }
  // A larger event with no room waits for it: counted against the waiting events' bounds; when
  // they are full, counts nothing and answers the bound that was full (the texts of `take`).
  std::optional<std::string_view> wait(const std::string& tenant, std::size_t bytes);
  // A waiting event leaves the wait (it entered the room, or it ended).
  void leave(const std::string& tenant, std::size_t bytes);
  // Whether a larger event of `tenant` waits.
  bool waits(const std::string& tenant) const { return waiting_tenants_.contains(tenant); }
  // Bytes charged or waiting now.
  std::size_t held() const { return bytes_ + large_bytes_ + waiting_bytes_; }

 private:
  std::size_t total_, share_, waiting_total_, waiting_share_;
  std::size_t bytes_ = 0;  // the events up to a share
  std::unordered_map<std::string, std::size_t> tenants_;  // only tenants with such bytes charged
  std::size_t large_bytes_ = 0;  // the larger events
  std::set<std::string> large_;  // the tenants with a larger event charged
  std::size_t waiting_bytes_ = 0;  // the larger events waiting for the room
  std::unordered_map<std::string, std::size_t> waiting_tenants_;  // only tenants with one waiting
};

}  // namespace webhooks
