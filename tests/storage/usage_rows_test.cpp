// The storage settings and usage rows in a real database: reading, the enabling upsert, the
// race of two first usage updates and the counters held inside their column's range.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/app_db/storage.h"
#include "db/app_db/users_fixture.h"

namespace {

using namespace db::app_db::storage;
using users_fixture::exec;
using users_fixture::pool;

class StorageRows : public users_fixture::RowsTest {};

TEST_F(StorageRows, SettingsRowsReadAndUpsert) {
  const auto tenant = users_fixture::add_tenant();
  EXPECT_FALSE(*get_storage_settings(pool(), tenant));

  auto first = create_default_storage_settings(pool(), tenant);
  ASSERT_TRUE(first) << first.error().text();
  auto read = get_storage_settings(pool(), tenant);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->id, first->id);
  EXPECT_TRUE((*read)->enabled);
  EXPECT_EQ((*read)->kestrelvane_folder_path, "tenants/" + tenant);
  EXPECT_EQ((*read)->created_at, (*read)->updated_at);

  exec("UPDATE tenant_storage_settings SET provider = 'S3', enabled = NULL, bucket_name = 'b', "
       "created_at = '2020-01-01T00:00:00+00:00' WHERE tenant_id = $1",
       db::pg::Params().add(tenant));
  auto s3 = *get_storage_settings(pool(), tenant);
  EXPECT_EQ(s3->provider, core::StorageProvider::S3);
  EXPECT_FALSE(s3->enabled);

  ASSERT_TRUE(create_default_storage_settings(pool(), tenant));
  auto again = *get_storage_settings(pool(), tenant);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(again->provider, core::StorageProvider::Hosted);
  EXPECT_TRUE(again->enabled);
  EXPECT_FALSE(again->bucket_name);
}

TEST_F(StorageRows, FirstUsageUpdatesAtOnceBothCount) {
  const auto tenant = users_fixture::add_tenant();
  constexpr int kCalls = 8;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return update_storage_usage(pool(), tenant, 100, 1).has_value(); }));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  auto usage = *get_storage_usage(pool(), tenant);
  EXPECT_EQ(usage->used_bytes, 100 * kCalls);
  EXPECT_EQ(usage->file_count, kCalls);
  EXPECT_EQ(users_fixture::value("SELECT COUNT(*) FROM storage_usage WHERE tenant_id = $1",
                                 db::pg::Params().add(tenant)),
            "1");
}

TEST_F(StorageRows, CountersStayInsideTheColumnRange) {
  const auto tenant = users_fixture::add_tenant();
  auto created = get_or_create_storage_usage(pool(), tenant);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->used_bytes, 0);
  EXPECT_EQ(get_or_create_storage_usage(pool(), tenant)->id, created->id);

  struct Step {
    std::int64_t bytes, files, want_bytes, want_files;
  } steps[] = {
      {3000, 0, 3000, 0},
      {-5000, -1, 0, 0},
      {3'000'000'000, 1, 2147483647, 1},
      {1, 0, 2147483647, 1},
      {-2147483647, -1, 0, 0},
      {0, 0, 0, 0},
  };
  for (const auto& s : steps) {
    auto r = update_storage_usage(pool(), tenant, s.bytes, s.files);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->used_bytes, s.want_bytes) << s.bytes;
    EXPECT_EQ(r->file_count, s.want_files) << s.files;
  }
}

}  // namespace
