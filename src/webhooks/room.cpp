/*
 * Counts bytes in three pools: events up to a tenant's share, larger ones, and those waiting.
 * `take` and `wait` test the bounds before they change a count, so a refusal leaves nothing to
 * undo. `give_back` and `leave` need the same tenant and size as the charge, because `give_back`
 * picks its pool by size again.
 */
#include "webhooks/room.h"

#include <algorithm>

namespace webhooks {
namespace {

constexpr std::string_view kShareFull = "its tenant's share of the delivery queue is full";
constexpr std::string_view kAllFull = "the delivery queue is full";

// Whether `bytes` more fit beside `held` under `bound`.
bool fits(std::size_t held, std::size_t bytes, std::size_t bound) {
  // Subtracting from the bound avoids an overflow of `held + bytes`: 90 held under 100 leaves 10,
  // so 10 fit and 11 do not.
  return bytes <= bound - std::min(held, bound);
}

// `bytes` less of `key` in `map`, which keeps only keys with bytes.
void lessen(std::unordered_map<std::string, std::size_t>& map, const std::string& key, std::size_t bytes) {
  // The erase at zero matters to `waits`, which asks only whether the key exists.
  if (auto it = map.find(key); it != map.end() && (it->second -= std::min(bytes, it->second)) == 0) map.erase(it);
}

}  // namespace

Room::Room(std::size_t total_bytes, std::size_t tenant_bytes, std::size_t waiting_bytes, std::size_t tenant_waiting_bytes)
    : total_(total_bytes),
      share_(std::min(tenant_bytes, total_bytes)),
      waiting_total_(waiting_bytes),
      waiting_share_(std::min(tenant_waiting_bytes, waiting_bytes)) {}

std::optional<std::string_view> Room::take(const std::string& tenant, std::size_t bytes) {
  if (bytes > share_) {
    if (large_.contains(tenant)) return kShareFull;
    // With a total of 100 and a share of 25, an event of 150 enters only while `large_bytes_` is
    // 0; another tenant's 30 is then refused until the 150 are given back.
    if (large_bytes_ > 0 && !fits(large_bytes_, bytes, total_)) return kAllFull;
    large_.insert(tenant);
    large_bytes_ += bytes;
    return std::nullopt;
  }
  // Looked up with `find`, since `[]` would leave an empty entry behind after a refusal.
  const auto it = tenants_.find(tenant);
  if (!fits(it == tenants_.end() ? 0 : it->second, bytes, share_)) return kShareFull;
  if (!fits(bytes_, bytes, total_)) return kAllFull;
  tenants_[tenant] += bytes;
  bytes_ += bytes;
  return std::nullopt;
}

void Room::give_back(const std::string& tenant, std::size_t bytes) {
  if (bytes > share_) {
    large_bytes_ -= std::min(bytes, large_bytes_);
    large_.erase(tenant);
    return;
  }
  bytes_ -= std::min(bytes, bytes_);
  lessen(tenants_, tenant, bytes);
}

std::optional<std::string_view> Room::wait(const std::string& tenant, std::size_t bytes) {
  const auto it = waiting_tenants_.find(tenant);
  if (!fits(it == waiting_tenants_.end() ? 0 : it->second, bytes, waiting_share_)) return kShareFull;
  if (!fits(waiting_bytes_, bytes, waiting_total_)) return kAllFull;
  waiting_tenants_[tenant] += bytes;
  waiting_bytes_ += bytes;
  return std::nullopt;
}

void Room::leave(const std::string& tenant, std::size_t bytes) {
  waiting_bytes_ -= std::min(bytes, waiting_bytes_);
  lessen(waiting_tenants_, tenant, bytes);
}

}  // namespace webhooks
