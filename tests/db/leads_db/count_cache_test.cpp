// The lead count cache on a hand-driven clock: 30-second life, purge only above 100 entries,
// renewal by insert only, and keys that keep values apart.
#include <gtest/gtest.h>

#include <chrono>

#include "db/leads_db/count_cache.h"

using namespace std::chrono_literals;
using db::leads_db::LeadCountCache;

namespace {

struct ManualClock {
  core::BootClock::time_point now{};
  LeadCountCache::Clock fn() {
    return [this] { return now; };
  }
};

TEST(LeadCountCache, LivesJustUnderThirtySecondsAndOnlyAnInsertRenews) {
  ManualClock clock;
  LeadCountCache cache(clock.fn());
  EXPECT_FALSE(cache.get("k"));
  cache.insert("k", 42);
  EXPECT_EQ(cache.get("k"), 42);
  for (int s = 1; s < 30; ++s) {  // read every second: no renewal
    clock.now += 1s;
    if (s == 29) clock.now += 900ms;
    EXPECT_EQ(cache.get("k"), 42) << s;
  }
  clock.now = core::BootClock::time_point{} + 30s;
  EXPECT_FALSE(cache.get("k"));
  EXPECT_EQ(cache.size(), 1u);  // stale but kept until a purge or a replacement

  cache.insert("k", 43);  // replaces and renews
  clock.now += 29s;
  EXPECT_EQ(cache.get("k"), 43);
  clock.now += 1s;
  EXPECT_FALSE(cache.get("k"));
}

TEST(LeadCountCache, PurgesStaleEntriesOnlyWhenAboveOneHundred) {
  ManualClock clock;
  LeadCountCache cache(clock.fn());
  for (int i = 0; i < 50; ++i) cache.insert("old" + std::to_string(i), i);
  clock.now += 30s;
  for (int i = 0; i < 50; ++i) cache.insert("new" + std::to_string(i), i);
  EXPECT_EQ(cache.size(), 100u);
  cache.insert("101st", 1);  // 100 entries before: no purge
  EXPECT_EQ(cache.size(), 101u);
  cache.insert("102nd", 2);  // 101 before: the 50 stale ones go first
  EXPECT_EQ(cache.size(), 52u);
  EXPECT_EQ(cache.get("new0"), 0);

  LeadCountCache fresh_only(clock.fn());
  for (int i = 0; i < 151; ++i) fresh_only.insert(std::to_string(i), i);
  EXPECT_EQ(fresh_only.size(), 151u);  // nothing stale: no bound
}

TEST(LeadCountCache, KeysKeepEveryValueApart) {
  using V = std::vector<std::string>;
  const std::string w = "WHERE x IN (?, ?)";
  // Values that would run together if merely joined with a separator byte.
  EXPECT_NE(LeadCountCache::key_for(w, V{"a\x01" "b", "c"}), LeadCountCache::key_for(w, V{"a", "b\x01" "c"}));
  EXPECT_NE(LeadCountCache::key_for(w, V{"a", "b"}), LeadCountCache::key_for(w, V{"b", "a"}));
  EXPECT_NE(LeadCountCache::key_for(w, V{}), LeadCountCache::key_for(w, V{""}));
  EXPECT_NE(LeadCountCache::key_for(w, V{"", ""}), LeadCountCache::key_for(w, V{""}));
  EXPECT_EQ(LeadCountCache::key_for(w, V{"a", "b"}), LeadCountCache::key_for(w, V{"a", "b"}));

  ManualClock clock;
  LeadCountCache cache(clock.fn());
  cache.insert(LeadCountCache::key_for(w, V{"a", "b"}), 1);
  cache.insert(LeadCountCache::key_for(w, V{"b", "a"}), 2);
  EXPECT_EQ(cache.get(LeadCountCache::key_for(w, V{"a", "b"})), 1);
  EXPECT_EQ(cache.get(LeadCountCache::key_for(w, V{"b", "a"})), 2);
}

TEST(LeadCountCache, AFailingClockTurnsTheCacheOffInsteadOfFailingCalls) {
  bool broken = false;
  LeadCountCache cache([&] {
    if (broken) throw std::runtime_error("clock");
    return core::BootClock::now();
  });
  cache.insert("k", 1);
  broken = true;
  EXPECT_FALSE(cache.get("k"));
  broken = false;
  cache.insert("k", 2);
  EXPECT_FALSE(cache.get("k"));  // stays off for good
}

}  // namespace
