// The hosted provider against a real S3-API server: key mapping, transfer, listing, sizes,
// moves and deletions, and the mended faults (keys past one page, "%" in copied keys, a move
// onto itself, the root).
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <fmt/format.h>

#include "s3_fixture.h"
#include "support/write_watch.h"

namespace {

using s3_fixture::bytes;
using s3_fixture::text;
using records::StorageEntry;

class Provider : public s3_fixture::S3Test {};

TEST_F(Provider, PathsMapToKeysUnderTheTenantPrefix) {
  const std::string k = "tenants/" + tenant;
  struct Case {
    const char* path;
    std::string key;
  } cases[] = {{"", k},
               {"/", k},
               {"/exports/a.csv", k + "/exports/a.csv"},
               {"exports/a.csv", k + "/exports/a.csv"},
               {"//exports/a.csv", k + "/exports/a.csv"},
               {"exports/", k + "/exports/"},
               {"exports//a.csv", k + "/exports//a.csv"}};
  for (const auto& c : cases) EXPECT_EQ(p->object_key(c.path), c.key) << c.path;
}

TEST_F(Provider, UploadDownloadListAndSizes) {
  ASSERT_TRUE(p->create_folder("/exports"));
  ASSERT_TRUE(p->create_folder("/exports"));  // again: still fine
  ASSERT_TRUE(p->upload_file("/exports/a.csv", bytes(std::string(120, 'x')), "text/csv"));
  ASSERT_TRUE(p->upload_file("exports/sub/b.csv", bytes("b"), "text/csv"));
  ASSERT_TRUE(p->upload_file("/empty.txt", {}, "text/plain"));

  for (const char* path : {"/exports/a.csv", "exports/a.csv", "//exports/a.csv"}) {
    auto got = p->download_file(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->size(), 120u);
  }
  auto missing = p->download_file("/exports/none.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().user_message(), "File not found: /exports/none.csv");
  EXPECT_FALSE(p->download_file("/exports"));  // a folder is no file
  EXPECT_EQ(p->download_file("/empty.txt")->size(), 0u);

  auto root = p->list_files("/");
  ASSERT_TRUE(root) << root.error().user_message();
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].path, "/exports");
  EXPECT_EQ((*root)[0].type, StorageEntry::Type::Folder);
  EXPECT_TRUE((*root)[0].is_default_folder);
  EXPECT_FALSE((*root)[0].size);
  EXPECT_EQ((*root)[1].path, "/empty.txt");
  EXPECT_EQ((*root)[1].size, 0);

  auto exports = p->list_files("/exports");
  ASSERT_TRUE(exports);
  ASSERT_EQ(exports->size(), 2u);  // the folder's own marker is not listed
  EXPECT_EQ((*exports)[0].path, "/exports/sub");
  EXPECT_EQ((*exports)[1].name, "a.csv");
  EXPECT_EQ((*exports)[1].size, 120);
  ASSERT_TRUE((*exports)[1].modified_at);
  EXPECT_TRUE((*exports)[1].modified_at->ends_with("Z")) << *(*exports)[1].modified_at;
  EXPECT_EQ((*exports)[1].modified_at->find(".000"), std::string::npos);

  EXPECT_EQ(*p->get_size("/exports/a.csv"), 120);
  EXPECT_EQ(*p->get_size("/exports"), 121);
  EXPECT_EQ(*p->get_size("/"), 121);
  EXPECT_EQ(*p->get_size("/nothing"), 0);
  EXPECT_TRUE(*p->exists("/exports"));
  EXPECT_TRUE(*p->exists("/exports/sub"));
  EXPECT_FALSE(*p->exists("/documents"));
}

TEST_F(Provider, TimesKeepOnlyAFractionThatIsNotZero) {
  using storage::providers::format_modified;
  EXPECT_EQ(format_modified("2025-01-31T09:15:00.000Z"), "2025-01-31T09:15:00Z");
  EXPECT_EQ(format_modified("2025-01-31T09:15:00.500Z"), "2025-01-31T09:15:00.5Z");
  EXPECT_EQ(format_modified("2025-01-31T09:15:00Z"), "2025-01-31T09:15:00Z");
  EXPECT_EQ(format_modified("2025-01-31T09:15:00.123456789Z"), "2025-01-31T09:15:00.123456Z");
  // Any offset RFC 3339 allows, told in UTC.
  EXPECT_EQ(format_modified("2025-01-31T10:15:00.25+01:00"), "2025-01-31T09:15:00.25Z");
  EXPECT_EQ(format_modified("yesterday"), std::nullopt);
}

TEST_F(Provider, ListingAndFolderDeletionGoPastOnePage) {
  constexpr int kFiles = 1001;
  auto client = storage::s3::Client::create({s3_fixture::server()->endpoint(), "us-east-1",
                                             {"S3RVER", "S3RVER"}, "kv-bucket"});
  ASSERT_TRUE(client);
  // Seeded four at a time.
  std::vector<std::future<bool>> seeding;
  for (int w = 0; w < 4; ++w)
    seeding.push_back(std::async(std::launch::async, [&, w] {
      for (int i = w; i < kFiles; i += 4) {
        std::string key = fmt::format("tenants/{}/uploads/many/f{:04}.txt", tenant, i);
        if (!(*client)->put_object(key, bytes("ab"), std::string("text/plain"))) return false;
      }
      return true;
    }));
  for (auto& s : seeding) ASSERT_TRUE(s.get());

  auto listed = p->list_files("/uploads/many");
  ASSERT_TRUE(listed) << listed.error().user_message();
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(*p->get_size("/uploads/many"), 2 * kFiles);

  auto all = p->tally("");
  ASSERT_TRUE(all) << all.error().user_message();
  EXPECT_EQ(all->files, kFiles);
  EXPECT_EQ(all->bytes, 2 * kFiles);

  // Reported as it goes, a few objects at a time.
  std::vector<storage::Tally> steps;
  auto deleted = p->remove("/uploads/many", [&](const storage::Tally& t) -> storage::StorageResult<void> {
    steps.push_back(t);
    return {};
  });
  ASSERT_TRUE(deleted) << deleted.error().user_message();
  EXPECT_FALSE(deleted->stopped_by);
  EXPECT_EQ(deleted->files, kFiles);
  EXPECT_EQ(deleted->bytes, 2 * kFiles);
  EXPECT_EQ(steps.size(), static_cast<std::size_t>((kFiles + storage::providers::kReportEvery - 1) /
                                                   storage::providers::kReportEvery));
  std::int64_t reported = 0;
  for (const auto& t : steps) {
    EXPECT_LE(t.files, storage::providers::kReportEvery);
    EXPECT_EQ(t.bytes, 2 * t.files);
    reported += t.files;
  }
  EXPECT_EQ(reported, kFiles);
  EXPECT_FALSE(*p->exists("/uploads/many"));
  EXPECT_EQ(p->tally("")->files, 0);
}

TEST_F(Provider, AFailedReportStopsTheDeletionThere) {
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(p->upload_file(fmt::format("/uploads/dir/f{:02}.txt", i), bytes("abc"), "text/plain"));
  int calls = 0;
  auto deleted = p->remove("/uploads/dir", [&](const storage::Tally&) -> storage::StorageResult<void> {
    if (++calls == 2) return std::unexpected(core::StorageError::api_error("not counted"));
    return {};
  });
  ASSERT_TRUE(deleted) << deleted.error().user_message();
  ASSERT_TRUE(deleted->stopped_by);
  EXPECT_EQ(deleted->stopped_by->user_message(), "Storage error: not counted");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(deleted->files, 2 * storage::providers::kReportEvery);
  auto left = p->tally("/uploads/dir");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->files, 25 - 2 * storage::providers::kReportEvery);
  EXPECT_EQ(left->bytes, 3 * left->files);
}

TEST_F(Provider, CopySourceNamesExactlyTheKeyWithPercent) {
  ASSERT_TRUE(p->upload_file("/uploads/x%41.csv", bytes("percent"), "text/csv"));
  ASSERT_TRUE(p->upload_file("/uploads/xA.csv", bytes("plain"), "text/csv"));
  auto moved = p->move_file("/uploads/x%41.csv", "/uploads/moved.csv");
  ASSERT_TRUE(moved) << moved.error().user_message();
  EXPECT_EQ(text(*p->download_file("/uploads/moved.csv")), "percent");
  EXPECT_EQ(text(*p->download_file("/uploads/xA.csv")), "plain");
  EXPECT_FALSE(p->download_file("/uploads/x%41.csv"));
}

TEST_F(Provider, MovesAndRenames) {
  ASSERT_TRUE(p->upload_file("/exports/old.csv", bytes("data"), "text/csv"));
  // Onto itself: nothing is sent, nothing is lost.
  ASSERT_TRUE(p->move_file("/exports/old.csv", "exports/old.csv"));
  ASSERT_TRUE(p->rename("/exports/old.csv", "old.csv"));
  EXPECT_EQ(text(*p->download_file("/exports/old.csv")), "data");

  ASSERT_TRUE(p->rename("/exports/old.csv", "new.csv"));
  EXPECT_EQ(text(*p->download_file("/exports/new.csv")), "data");
  EXPECT_FALSE(*p->exists("/exports/old.csv"));

  auto none = p->move_file("/exports/none.csv", "/exports/x.csv");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().user_message(), "File not found: /exports/none.csv");
  // A folder has no object at its own key: the store refuses, nothing moves.
  ASSERT_TRUE(p->upload_file("/uploads/dir/a.txt", bytes("a"), "text/plain"));
  auto folder = p->rename("/uploads/dir", "dir2");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().user_message(), "Storage error: service error");
  EXPECT_TRUE(*p->exists("/uploads/dir/a.txt"));
}

TEST_F(Provider, DeletionRefusesDefaultFoldersAndTheRoot) {
  ASSERT_TRUE(p->create_folder("exports"));
  for (const char* path : {"exports", "/exports", "/exports/", "//exports//"}) {
    auto r = p->remove(path, {});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().user_message(), "Cannot delete default folder: exports");
  }
  for (const char* path : {"", "/", "//"}) {
    auto r = p->remove(path, {});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, core::StorageError::Kind::CannotDeleteDefault);
  }
  EXPECT_TRUE(*p->exists("/exports"));

  ASSERT_TRUE(p->upload_file("/exports/2024/a.csv", bytes("12345"), "text/csv"));
  auto file = p->remove("/exports/2024/a.csv", {});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, 5);
  EXPECT_EQ(file->files, 1);
  auto nothing = p->remove("/exports/2024/a.csv", {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->files, 0);
}

TEST_F(Provider, DownloadLinksWork) {
  ASSERT_TRUE(p->upload_file("/documents/a b.pdf", bytes("pdf bytes"), "application/pdf"));
  auto link = p->get_download_url("/documents/a b.pdf", 60);
  ASSERT_TRUE(link && *link);
  EXPECT_NE((*link)->find("kv-bucket.s3.localhost"), std::string::npos);
  auto [status, body] = s3_fixture::fetch(**link);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "pdf bytes");
  // The store knows the account the link names (it checks no V4 signature itself: the signer's
  // own tests do).
  auto stranger = **link;
  stranger.replace(stranger.find("X-Amz-Credential=S3RVER"), 23, "X-Amz-Credential=NOBODY");
  EXPECT_EQ(s3_fixture::fetch(stranger).first, 403);

  EXPECT_TRUE(p->get_download_url("/documents/a b.pdf", 604800));
  auto week = p->get_download_url("/documents/a b.pdf", 604801);
  ASSERT_FALSE(week);
  EXPECT_EQ(week.error().user_message(), "Storage error: `expires_in` must be no longer than one week");
  EXPECT_FALSE(p->get_download_url("/documents/a b.pdf", 0));
}

TEST_F(Provider, AnUnreachableStoreIsSaidInOneSentence) {
  ::setenv("SPACES_ENDPOINT", "http://s3.localhost:1", 1);
  auto dead = s3_fixture::provider(tenant);
  s3_fixture::server()->export_settings();
  ASSERT_NE(dead, nullptr);
  auto e = dead->exists("/exports");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().user_message(), "The storage service could not be reached; please try again later.");
  auto listed = dead->list_files("/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().user_message(), "The storage service could not be reached; please try again later.");
  EXPECT_TRUE(listed.error().detail.starts_with("DispatchFailure(")) << listed.error().detail;
  EXPECT_EQ(listed.error().detail.find("S3RVER"), std::string::npos);
}

// A command's write watch that refuses: no request that changes the store (an upload's PUT, a
// deletion's DELETE, a move's copy) is sent, and the store holds what it held. One that lets
// them through hears of each change; the reads before them are never refused.
TEST_F(Provider, ARefusingWriteWatchKeepsEveryStoreChangeFromBeingSent) {
  ASSERT_TRUE(p->upload_file("/uploads/kept.txt", bytes("kept"), "text/plain"));
  auto holds = [&](const char* path) -> std::optional<std::string> {
    auto got = p->download_file(path);
    return got ? std::optional<std::string>(text(*got)) : std::nullopt;
  };
  struct Case {
    const char* name;
    std::function<bool()> change;  // true when the provider answered success
  } cases[] = {
      {"upload", [&] { return bool(p->upload_file("/uploads/new.txt", bytes("new"), "text/plain")); }},
      {"delete",
       [&] {
         auto done = p->remove("/uploads/kept.txt", {});
         return done && !done->stopped_by;
       }},
      {"move", [&] { return bool(p->move_file("/uploads/kept.txt", "/uploads/moved.txt")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TestWriteWatch refusing("refused here");
    {
      core::ScopedWriteWatch on(&refusing);
      EXPECT_FALSE(c.change());
    }
    EXPECT_EQ(holds("/uploads/kept.txt"), "kept");
    EXPECT_EQ(holds("/uploads/new.txt"), std::nullopt);
    EXPECT_EQ(holds("/uploads/moved.txt"), std::nullopt);
  }
  test_support::TestWriteWatch letting;
  {
    core::ScopedWriteWatch on(&letting);
    ASSERT_TRUE(p->upload_file("/uploads/new.txt", bytes("new"), "text/plain"));
  }
  EXPECT_EQ(holds("/uploads/new.txt"), "new");
  EXPECT_GE(letting.writes, 1);
}

}  // namespace
