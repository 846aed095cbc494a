/*
 * Remembers counts under a filter's key for 30 seconds, with key_for building the key that get and
 * insert take. Expiry is lazy: get passes over a stale entry without removing it, and insert
 * sweeps stale ones once more than 100 are held. An exception caught under the lock turns both off
 * for the rest of the object's life.
 */
#include "db/leads_db/count_cache.h"

namespace db::leads_db {

namespace {
constexpr std::chrono::seconds kLife{30};
constexpr std::size_t kPurgeAbove = 100;
}  // namespace

LeadCountCache::LeadCountCache(Clock clock) : clock_(std::move(clock)) {}

bool LeadCountCache::fresh(const Entry& e, core::BootClock::time_point now) const {
  // Age in whole seconds: fresh up to 29, stale from 30 on.
  return std::chrono::duration_cast<std::chrono::seconds>(now - e.stored_at) < kLife;
}

std::optional<std::int64_t> LeadCountCache::get(std::string_view key) const {
  std::lock_guard lock(m_);
  if (damaged_) return std::nullopt;
  try {
    auto it = entries_.find(std::string(key));
    if (it == entries_.end() || !fresh(it->second, clock_())) return std::nullopt;
    return it->second.count;
  } catch (...) {
    damaged_ = true;
    return std::nullopt;
  }
}

void LeadCountCache::insert(std::string key, std::int64_t count) {
  std::lock_guard lock(m_);
  if (damaged_) return;
  try {
    auto now = clock_();
    if (entries_.size() > kPurgeAbove) purge_expired(now);
    entries_.insert_or_assign(std::move(key), Entry{count, now});
  } catch (...) {
    damaged_ = true;
  }
}

void LeadCountCache::purge_expired(core::BootClock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return !fresh(kv.second, now); });
}

std::size_t LeadCountCache::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

// For the text W with values "ab" and "", the key is W, 0x01, "2:ab", 0x01, "0:". The length marks
// where a value ends, even if it contains 0x01 itself.
std::string LeadCountCache::key_for(std::string_view where_sql, const std::vector<std::string>& params) {
  std::string key(where_sql);
  for (const auto& p : params) {
    key += '\x01';
    key += std::to_string(p.size());
    key += ':';
    key += p;
  }
  return key;
}

}  // namespace db::leads_db
