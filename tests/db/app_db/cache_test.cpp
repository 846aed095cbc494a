// The shared query cache on a real database: live and expired entries, replacement in place.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/cache.h"
#include "users_fixture.h"

namespace {

using namespace users_fixture;
namespace cache = db::app_db::cache;

using CacheTest = RowsTest;

// The random part keeps a test from meeting rows that another test or run left in the table.
std::string fresh_key() { return "analytics:" + core::random_uuid(); }

// Separates a failed query from a miss: a failure marks the test as failed and then reads as
// nullopt. EXPECT is needed because ASSERT cannot be used in a function that returns a value.
std::optional<std::string> get(const std::string& key) {
  auto hit = cache::get_cached(pool(), key);
  EXPECT_TRUE(hit) << hit.error().text();
  return hit ? *hit : std::nullopt;
}

TEST_F(CacheTest, WrittenEntryIsReadUntilItExpires) {
  auto key = fresh_key();
  EXPECT_EQ(get(key), std::nullopt);
  ASSERT_TRUE(cache::set_cached(pool(), key, "global", "analytics", R"({"total":3})", 1));
  EXPECT_EQ(get(key), R"({"total":3})");

  // Lifetimes of zero or less write entries that are already expired.
  for (std::int64_t hours : {0, -1, -8760}) {
    // A new key for each lifetime, so every miss comes from that entry's own expiry.
    auto dead = fresh_key();
    ASSERT_TRUE(cache::set_cached(pool(), dead, "global", "analytics", "[]", hours));
    EXPECT_EQ(get(dead), std::nullopt) << hours;
  }

  // An entry stored with an expiry already passed is a miss; one far ahead is a hit.
  for (auto [expires, live] : {std::pair{"2001-01-01T00:00:00+00:00", false}, {"2999-01-01T00:00:00+00:00", true}}) {
    auto k = fresh_key();
    // Writes the row directly, which allows an expiry that set_cached would only reach through a
    // computed lifetime.
    exec("INSERT INTO query_cache (cache_key, tenant_id, query_type, data_json, expires_at) "
         "VALUES ($1, 'global', 'analytics', '1', $2)",
         db::pg::Params().add(k).add(expires));
    EXPECT_EQ(get(k).has_value(), live) << expires;
  }
}

TEST_F(CacheTest, RewritingAKeyReplacesTheEntryInPlace) {
  auto key = fresh_key();
  ASSERT_TRUE(cache::set_cached(pool(), key, "tenant-a", "analytics", "1", 1));
  // Plants a marker that no real write would produce. It is still there after the second
  // set_cached, which shows the row was updated and not deleted and inserted anew.
  exec("UPDATE query_cache SET created_at = 'first' WHERE cache_key = $1", db::pg::Params().add(key));
  ASSERT_TRUE(cache::set_cached(pool(), key, "global", "dashboard", "2", 48));
  EXPECT_EQ(get(key), "2");
  EXPECT_EQ(value("SELECT count(*) || '/' || min(tenant_id) || '/' || min(query_type) || '/' || min(created_at) "
                  "FROM query_cache WHERE cache_key = $1",
                  db::pg::Params().add(key)),
            "1/global/dashboard/first");
}

TEST_F(CacheTest, ExpiryIsNowPlusTheLifetime) {
  auto key = fresh_key();
  // Clock readings on both sides of the write bracket the unknown moment at which the expiry was
  // computed. 8760 hours are 365 days.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(cache::set_cached(pool(), key, "global", "analytics", "{}", 8760));
  const auto after = std::chrono::system_clock::now();
  const auto stored = value("SELECT expires_at FROM query_cache WHERE cache_key = $1", db::pg::Params().add(key));
  EXPECT_TRUE(stored.ends_with("+00:00")) << stored;
  // Same offset and digits up to the second: text order is time order.
  EXPECT_GE(stored.substr(0, 19), core::rfc3339_utc(before + std::chrono::hours(8760)).substr(0, 19));
  // Nineteen characters reach from the year to the seconds. The cut drops the fraction, whose
  // length varies with the instant.
  EXPECT_LE(stored.substr(0, 19), core::rfc3339_utc(after + std::chrono::hours(8760)).substr(0, 19));
}

// Negative lifetimes are accepted elsewhere, so the refusal concerns range, not sign: hours at
// either 64-bit limit already overflow when converted to seconds.
TEST_F(CacheTest, UnrepresentableLifetimeIsRefusedAndWritesNothing) {
  auto key = fresh_key();
  for (std::int64_t hours : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    auto r = cache::set_cached(pool(), key, "global", "analytics", "{}", hours);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, db::app_db::DbError::Kind::InvalidData);
  }
  EXPECT_EQ(value("SELECT count(*) FROM query_cache WHERE cache_key = $1", db::pg::Params().add(key)), "0");
}

TEST_F(CacheTest, FailedWriteIsADatabaseError) {
  auto key = fresh_key();
  // A statement the server refuses comes back with the server's text.
  exec("ALTER TABLE query_cache ADD CONSTRAINT short_json CHECK (length(data_json) < 100) NOT VALID");
  // 200 characters break the limit of 100. NOT VALID makes the server skip rows already in the
  // table but still check new ones, so long entries left there cannot block the ALTER.
  auto r = cache::set_cached(pool(), key, "global", "analytics", std::string(200, 'x'), 1);
  // Dropped before the assertions, because a failing ASSERT returns at once and would leave the
  // constraint on the table.
  exec("ALTER TABLE query_cache DROP CONSTRAINT short_json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::app_db::DbError::Kind::Database);
  EXPECT_NE(r.error().text().find("short_json"), std::string::npos) << r.error().text();
}

}  // namespace
