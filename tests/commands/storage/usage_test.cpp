// Usage counters that follow the store through failures: folder deletions counted as they go
// and recounted when a counter update fails, recounts on enabling and (in the background) on a
// stale status, and folder renames refused with a plain text.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/time.h"
#include "core/uuid.h"
#include "fixture.h"
#include "storage/providers/kestrelvane.h"
#include "support/scripted_store.h"

namespace {

using storage_fixture::counted;
using storage_fixture::stored;
using Figures = std::pair<std::int64_t, std::int64_t>;

class Usage : public storage_fixture::StorageCommands {
 protected:
  void TearDown() override {
    drop_refusal();
    s3_fixture::server()->export_settings();
    StorageCommands::TearDown();
  }

  // Updates of the tenant's usage row numbered from 1 after this call; those from `first` to
  // `last` fail in the database. A change's start is an update of its own, before its store write.
  void refuse_updates(int first, int last) {
    drop_refusal();
    users_fixture::exec("CREATE SEQUENCE " + name_);
    users_fixture::exec(fmt::format(
        "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE n bigint := nextval('{0}'); "
        "BEGIN IF n BETWEEN {1} AND {2} THEN RAISE EXCEPTION 'usage refused'; END IF; RETURN NEW; END $$",
        name_, first, last));
    users_fixture::exec(fmt::format("CREATE TRIGGER {0} BEFORE UPDATE ON storage_usage FOR EACH ROW WHEN "
                                    "(NEW.tenant_id::text = '{1}') EXECUTE FUNCTION {0}()",
                                    name_, tenant));
  }
  void drop_refusal() {
    users_fixture::exec(fmt::format("DROP TRIGGER IF EXISTS {0} ON storage_usage", name_));
    users_fixture::exec(fmt::format("DROP FUNCTION IF EXISTS {0}()", name_));
    users_fixture::exec(fmt::format("DROP SEQUENCE IF EXISTS {0}", name_));
  }

  void set_counted(std::int64_t bytes, std::int64_t files, std::string_view calculated_at_sql) {
    users_fixture::exec(fmt::format("UPDATE storage_usage SET used_bytes = $1, file_count = $2, "
                                    "last_calculated_at = {} WHERE tenant_id = $3",
                                    calculated_at_sql),
                        db::pg::Params().add(bytes).add(files).add(tenant));
  }
  std::string calculated_at() {
    return users_fixture::value("SELECT coalesce(last_calculated_at, '') FROM storage_usage WHERE tenant_id = $1",
                                db::pg::Params().add(tenant));
  }
  // Waits for a background recount to bring the figures to `want`.
  void expect_counted(Figures want) {
    for (int i = 0; i < 500 && counted(tenant) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(counted(tenant), want);
  }
  static constexpr std::string_view kTwoDaysAgo =
      "to_char((now() - interval '2 days') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"+00:00\"')";

  std::string name_ = "refuse_usage_" + std::to_string(::getpid());
};

TEST_F(Usage, AFolderDeleteWhoseCounterUpdateFailsCountsWhatIsGone) {
  constexpr int kFiles = 35;
  constexpr std::int64_t kStep = storage::providers::kReportEvery;
  struct Case {
    const char* what;
    int first, last;           // refused updates (the first is the deletion's start)
    std::int64_t files_left;   // in the store afterwards
    std::int64_t drift;        // files counted beyond what is stored, before a later recount
  } cases[] = {
      // Stopped at the refused step, then recounted.
      {"the first step refused", 2, 2, kFiles - kStep, 0},
      {"the third step refused", 4, 4, kFiles - 3 * kStep, 0},
      // The database stays away: the recount fails too, only the last step is counted wrong.
      {"every update from the second step refused", 3, 1000, kFiles - 2 * kStep, kStep},
  };
  enable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    upload("/uploads/keep.txt", "kept");
    for (int i = 0; i < kFiles; ++i) upload(fmt::format("/uploads/many/f{:02}.txt", i), "0123456789");
    ASSERT_EQ(counted(tenant), stored(tenant));

    refuse_updates(c.first, c.last);
    // Part of the folder went before the refusal: the answer says so.
    const auto answered = error("storage_delete", path_arg("/uploads/many"));
    EXPECT_TRUE(answered.starts_with("Part of the folder was deleted before the deletion stopped: Storage error: "
                                     "Database error: "))
        << answered;
    drop_refusal();
    EXPECT_EQ(stored(tenant), (Figures{4 + 10 * c.files_left, 1 + c.files_left}));
    // Recounted on the store lane once the deletion has ended, unless the database stayed away.
    if (c.drift == 0) expect_counted(stored(tenant));
    EXPECT_EQ(counted(tenant).second - stored(tenant).second, c.drift);
    EXPECT_EQ(counted(tenant).first - stored(tenant).first, 10 * c.drift);

    // The next status read puts it right.
    ok("storage_get_status", "{}");
    expect_counted(stored(tenant));
    ok("storage_delete", path_arg("/uploads/many"));
    EXPECT_EQ(counted(tenant), (Figures{4, 1}));
  }
}

TEST_F(Usage, AnUploadWhoseCounterUpdateFailsSucceedsAndIsRecounted) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  // Its start refused: nothing reaches the store.
  refuse_updates(1, 1);
  EXPECT_TRUE(error("storage_upload_file", R"({"path":"/uploads/b.txt","data":[1,2,3],"contentType":"text/plain"})")
                  .starts_with("Storage error: Database error: "));
  EXPECT_EQ(stored(tenant), (Figures{100, 1}));
  // Its counter update refused: the file is stored, so the upload succeeds, and the count owed
  // is made on the store lane.
  refuse_updates(2, 2);
  ok("storage_upload_file", R"({"path":"/uploads/b.txt","data":[1,2,3],"contentType":"text/plain"})");
  EXPECT_EQ(stored(tenant), (Figures{103, 2}));
  expect_counted({103, 2});
}

TEST_F(Usage, EnablingAndAStaleStatusRecount) {
  // Objects the counters never saw (an upload killed after the store took it) and figures
  // left by earlier faults.
  auto p = s3_fixture::provider(tenant);
  ASSERT_TRUE(p->upload_file("/uploads/big.bin", std::vector<std::uint8_t>(5000, 'x'), "application/octet-stream"));
  users_fixture::exec("INSERT INTO storage_usage (id, tenant_id, used_bytes, file_count, created_at, updated_at) "
                      "VALUES ($1, $2, 29600, 296, 'x', 'x')",
                      db::pg::Params().add(core::random_uuid()).add(tenant));
  as(admin);
  EXPECT_EQ(ok("storage_enable", "{}")["used_bytes"], 5000);
  EXPECT_EQ(counted(tenant), (Figures{5000, 1}));
  const auto first_count = calculated_at();
  EXPECT_FALSE(first_count.empty());

  // A fresh count: the status does not ask the store.
  ASSERT_TRUE(p->upload_file("/uploads/c.bin", std::vector<std::uint8_t>(700, 'c'), "application/octet-stream"));
  set_counted(29600, 296, "last_calculated_at");
  test_support::ScriptedStore watched([](const auto&) -> std::optional<std::string> {
    return test_support::ScriptedStore::reply(500, "");
  });
  ::setenv("SPACES_ENDPOINT", watched.endpoint().c_str(), 1);
  EXPECT_EQ(ok("storage_get_status", "{}")["used_bytes"], 29600);
  EXPECT_TRUE(watched.requests().empty());

  // Two days old, but the store fails: logged, the old figures stay, and the next status read
  // does not ask again at once.
  set_counted(29600, 296, kTwoDaysAgo);
  const auto stale = calculated_at();
  EXPECT_EQ(ok("storage_get_status", "{}")["used_bytes"], 29600);
  for (int i = 0; i < 500 && watched.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(watched.requests().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = watched.requests().size();
  EXPECT_EQ(ok("storage_get_status", "{}")["used_bytes"], 29600);
  EXPECT_EQ(watched.requests().size(), asked);
  EXPECT_EQ(calculated_at(), stale);
  EXPECT_EQ(counted(tenant), (Figures{29600, 296}));

  // The store back: enabling again recounts at once.
  s3_fixture::server()->export_settings();
  EXPECT_EQ(ok("storage_enable", "{}")["used_bytes"], 5700);
  EXPECT_EQ(counted(tenant), (Figures{5700, 2}));
  EXPECT_GT(calculated_at(), stale);
}

TEST_F(Usage, AStaleStatusRecountsOnce) {
  enable();
  auto p = s3_fixture::provider(tenant);
  ASSERT_TRUE(p->upload_file("/uploads/big.bin", std::vector<std::uint8_t>(5000, 'x'), "application/octet-stream"));
  for (auto when : {kTwoDaysAgo, std::string_view("NULL")}) {
    SCOPED_TRACE(when);
    set_counted(29600, 296, when);
    // Answered as stored; the recount follows in the background.
    EXPECT_EQ(ok("storage_get_status", "{}")["used_bytes"], 29600);
    expect_counted({5000, 1});
    EXPECT_EQ(ok("storage_get_status", "{}"),
              storage_fixture::Json::parse(
                  R"({"enabled":true,"provider":"Kestrelvane","used_bytes":5000,"used_formatted":"4.9 KB"})"));
    const auto recounted = calculated_at();
    EXPECT_GT(recounted, core::rfc3339_utc(std::chrono::system_clock::now() - std::chrono::minutes(1)));
    // Counted now: the next status read leaves the figures alone.
    set_counted(29600, 296, "last_calculated_at");
    EXPECT_EQ(ok("storage_get_status", "{}")["used_bytes"], 29600);
    EXPECT_EQ(calculated_at(), recounted);
  }
}

TEST_F(Usage, FoldersCannotBeRenamed) {
  enable();
  upload("/uploads/reports/a.txt", "a");        // a folder only by what lies below it
  ok("storage_create_folder", path_arg("/uploads/empty"));  // a folder marker alone
  for (const char* folder : {"/uploads/reports", "/uploads/reports/", "/uploads/empty"})
    EXPECT_EQ(error("storage_rename", fmt::format(R"({{"oldPath":"{}","newName":"renamed"}})", folder)),
              "Folders cannot be renamed")
        << folder;
  auto p = s3_fixture::provider(tenant);
  EXPECT_TRUE(*p->exists("/uploads/reports/a.txt"));
  EXPECT_TRUE(*p->exists("/uploads/empty/"));
  EXPECT_FALSE(*p->exists("/uploads/renamed"));

  // Files still rename; nothing at the path is still "not found".
  ok("storage_rename", R"({"oldPath":"/uploads/reports/a.txt","newName":"b.txt"})");
  EXPECT_TRUE(*p->exists("/uploads/reports/b.txt"));
  EXPECT_EQ(error("storage_rename", R"({"oldPath":"/uploads/none.txt","newName":"x.txt"})"),
            "File not found: uploads/none.txt");
  EXPECT_EQ(counted(tenant), stored(tenant));
}

}  // namespace
