// The lead count cache: totals of `get_leads` kept for 30 seconds under the key of their
// filter, so paging and re-sorting count once. One mutex, never held while a statement runs;
// safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/boot_clock.h"

namespace db::leads_db {

class LeadCountCache {
 public:
  using Clock = std::function<core::BootClock::time_point()>;

  // `clock` is the boot-time clock by default, so the time the machine slept ages an entry;
  // tests pass their own.
  explicit LeadCountCache(Clock clock = [] { return core::BootClock::now(); });

  // The count stored under `key` less than 30 seconds ago, else nothing. Never fails.
  std::optional<std::int64_t> get(std::string_view key) const;
  // Stores `count` under `key` now. With more than 100 entries, first drops the stale ones.
  void insert(std::string key, std::int64_t count);

  std::size_t size() const;

  // The key of a filter: the WHERE text, then each value as 0x01, its byte length in decimal,
  // ':' and its bytes, so no two different filters share a key.
  static std::string key_for(std::string_view where_sql, const std::vector<std::string>& params);

 private:
  struct Entry {
    std::int64_t count;
    core::BootClock::time_point stored_at;
  };
  bool fresh(const Entry& e, core::BootClock::time_point now) const;
  void purge_expired(core::BootClock::time_point now);

  Clock clock_;
  mutable std::mutex m_;
  std::unordered_map<std::string, Entry> entries_;
  mutable bool damaged_ = false;  // set when a locked section failed; the cache then stays off
};

}  // namespace db::leads_db
