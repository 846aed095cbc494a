// The byte bounds of the events the delivery home holds, each event charged once from its
// queueing until its last delivery ended: a tenant's share and the total of all tenants. An
// event larger than the share is taken only when nothing of its tenant is charged, one larger
// than the total only when nothing at all is; each is charged whole. Not thread-safe: the home
// calls it under its lock.
#pragma once

#include <cstddef>
#include <optional>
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
  std::size_t held() const { return bytes_; }

 private:
  std::size_t total_, share_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, std::size_t> tenants_;  // only tenants with bytes charged
};

}  // namespace webhooks
