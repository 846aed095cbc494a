#include "webhooks/room.h"

#include <algorithm>

namespace webhooks {
namespace {

constexpr std::string_view kShareFull = "its tenant's share of the delivery queue is full";
constexpr std::string_view kAllFull = "the delivery queue is full";

}  // namespace

Room::Room(std::size_t total_bytes, std::size_t tenant_bytes)
    : total_(total_bytes), share_(std::min(tenant_bytes, total_bytes)) {}

std::optional<std::string_view> Room::take(const std::string& tenant, std::size_t bytes) {
  const auto it = tenants_.find(tenant);
  const std::size_t share = it == tenants_.end() ? 0 : it->second;
  if (bytes > share_ ? share > 0 : bytes > share_ - std::min(share, share_)) return kShareFull;
  if (bytes > total_ - std::min(bytes_, total_) && !(bytes > total_ && bytes_ == 0)) return kAllFull;
  tenants_[tenant] += bytes;
  bytes_ += bytes;
  return std::nullopt;
}

void Room::give_back(const std::string& tenant, std::size_t bytes) {
  bytes_ -= std::min(bytes, bytes_);
  if (auto it = tenants_.find(tenant); it != tenants_.end() && (it->second -= std::min(bytes, it->second)) == 0)
    tenants_.erase(it);
}

}  // namespace webhooks
