// Storage commands and export uploads when the store or the settings fail: renames and moves
// onto a file, enabling without the provider's settings, an upload whose later step fails,
// changes the store makes but answers too late or carries out after their recount, a stalled
// store beside another tenant's export, and downloads too large to answer.
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../fixture.h"
#include "storage/operations/exports.h"
#include "storage/providers/kestrelvane.h"
#include "storage/quota.h"
#include "support/scripted_store.h"

namespace {

using storage_fixture::counted;
using storage_fixture::stored;
using namespace std::chrono_literals;

// A store that carries out every request (it sends each on to the real store). While late,
// it holds its answer to an upload, copy or deletion until the next change is asked for or it
// is no longer late, past the client's deadline; while holding in front, it holds such a
// request itself until a listing has been answered after it (a recount's), then carries it out.
class LateStore {
 public:
  ~LateStore() { be_late(false); }
  std::string endpoint() const { return store_.endpoint(); }
  void be_late(bool late) {
    std::lock_guard lock(m_);
    late_ = late;
    in_front_ = false;
    cv_.notify_all();
  }
  void hold_in_front() {
    std::lock_guard lock(m_);
    late_ = in_front_ = true;
  }
  // Waits until every change asked of the store was carried out.
  void wait_carried_out() {
    std::unique_lock lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return asked_ > 0 && done_ == asked_; })) << "no change was carried out";
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int asked_ = 0, done_ = 0, listed_ = 0;
  bool late_ = false, in_front_ = false;
  test_support::ScriptedStore store_{[this](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    bool held = false, in_front = false;
    int listed = 0;
    {
      std::lock_guard lock(m_);
      held = late_ && (r.method == "PUT" || r.method == "DELETE");
      in_front = in_front_;
      listed = listed_;
      if (held) ++asked_;
    }
    if (!held) {
      std::string answer = storage_fixture::forward_to_store(r);
      std::lock_guard lock(m_);
      listed_ += r.target.find("list-type=2") != std::string::npos;
      cv_.notify_all();
      return answer;
    }
    if (in_front) {
      std::unique_lock lock(m_);
      cv_.wait_for(lock, 60s, [&] { return listed_ > listed || !late_; });
    }
    std::string answer = storage_fixture::forward_to_store(r);
    std::unique_lock lock(m_);
    ++done_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return !late_ || in_front_; });
    return answer;
  }};
};

struct LateChange {
  const char* what;
  const char* command;
  const char* args;
};
const LateChange kLateChanges[] = {
    {"an upload", "storage_upload_file",
     R"({"path":"/uploads/new.txt","data":[1,2,3,4,5,6,7,8,9,10],"contentType":"text/plain"})"},
    {"a file delete", "storage_delete", R"({"path":"/uploads/a.txt"})"},
    {"a folder delete", "storage_delete", R"({"path":"/uploads/many"})"},
    {"a move", "storage_move", R"({"oldPath":"/uploads/a.txt","newPath":"/documents/a.txt"})"},
    {"an export upload", "storage_export_leads",
     R"({"filename":"leads.csv","data":[97,44,98,10],"contentType":"text/csv"})"},
};

class StoreFaults : public storage_fixture::StorageCommands {
 protected:
  void TearDown() override {
    s3_fixture::server()->export_settings();
    storage::s3::set_default_deadline(30s);
    storage::quota::set_request_may_land_for(storage::quota::kRequestMayLandFor);
    StorageCommands::TearDown();
  }
  db::pg::Pool& pool() { return *users_fixture::shared_db().app.pool; }
  // Every file of the tenant's area and its content, read from the store itself.
  std::map<std::string, std::string> stored_texts() {
    auto client = storage::s3::Client::create({s3_fixture::server()->endpoint(), test_support::S3Server::kRegion,
                                               {test_support::S3Server::kAccessId, test_support::S3Server::kSecret},
                                               test_support::S3Server::kBucket});
    const std::string prefix = "tenants/" + tenant + "/";
    std::map<std::string, std::string> out;
    auto page = (*client)->list_objects_v2({prefix, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(page);
    if (!page) return out;
    for (const auto& o : page->objects) {
      if (o.key.ends_with('/')) continue;
      auto body = (*client)->get_object(o.key, 1024);
      EXPECT_TRUE(body) << o.key;
      if (body) out[o.key.substr(prefix.size())] = s3_fixture::text(*body);
    }
    return out;
  }
  bool owed() {
    return users_fixture::value("SELECT recount_owed::text FROM storage_usage WHERE tenant_id = $1",
                                db::pg::Params().add(tenant)) == "true";
  }
  // Status reads until no recount is owed and the figures are the store's.
  void settled() {
    for (int i = 0; i < 200 && (owed() || counted(tenant) != stored(tenant)); ++i) {
      ok("storage_get_status", "{}");
      std::this_thread::sleep_for(100ms);
    }
  }
  // Each late change from a counted area (a file, a folder of three files) through `late`, made
  // late by `make_late` past the deadline: it answers the time-out, the store makes the change,
  // and status reads bring the figures to what the store holds. The area is emptied between.
  void each_late_change(LateStore& late, const std::function<void()>& make_late) {
    using Figures = std::pair<std::int64_t, std::int64_t>;
    ::setenv("SPACES_ENDPOINT", late.endpoint().c_str(), 1);
    enable();
    for (const auto& c : kLateChanges) {
      SCOPED_TRACE(c.what);
      upload("/uploads/a.txt", std::string(900, 'a'));
      for (int i = 0; i < 3; ++i) upload(fmt::format("/uploads/many/f{}.txt", i), std::string(100, 'm'));
      ASSERT_EQ(counted(tenant), (Figures{1200, 4}));
      storage::s3::set_default_deadline(3s);
      make_late();
      const std::string answered = outcome(c.command, c.args);
      EXPECT_NE(answered.find("request has timed out"), std::string::npos) << answered;
      ok("storage_get_status", "{}");  // an export leaves its recount to a status read
      late.wait_carried_out();
      late.be_late(false);
      storage::s3::set_default_deadline(30s);
      ASSERT_NE(stored(tenant), (Figures{1200, 4}));  // the store made the change
      settled();
      EXPECT_EQ(counted(tenant), stored(tenant));

      // The next case starts from an empty area, counted.
      for (const auto& [path, _] : stored_texts())
        if (!path.starts_with("uploads/many/")) ok("storage_delete", path_arg("/" + path));
      (void)outcome("storage_delete", R"({"path":"/uploads/many"})");
      ASSERT_EQ(stored(tenant), (Figures{0, 0}));
      settled();
      ASSERT_EQ(counted(tenant), stored(tenant));
    }
  }
  storage::StorageResult<storage::operations::exports::UploadedExport> export_for(const std::string& tenant_id,
                                                                                  const storage_fixture::Person& who) {
    return storage::operations::exports::upload_export(pool(), tenant_id, who.user_id, core::UserRole::Admin, "a.csv",
                                                       {'a', ',', 'b'}, "text/csv");
  }
};

TEST_F(StoreFaults, ARenameOrMoveOntoAFileIsRefusedAndChangesNothing) {
  enable();
  const std::map<std::string, std::string> files = {{"documents/letter.pdf", "fourteen bytes"},
                                                    {"documents/summary.csv", "twenty-three bytes here"},
                                                    {"uploads/letter.pdf", "another letter"}};
  for (const auto& [path, content] : files) upload("/" + path, content);
  const auto figures = counted(tenant);
  ASSERT_EQ(figures, (std::pair<std::int64_t, std::int64_t>{51, 3}));

  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"storage_rename", R"({"oldPath":"/documents/summary.csv","newName":"letter.pdf"})"},
      {"storage_move", R"({"oldPath":"/documents/summary.csv","newPath":"/documents/letter.pdf"})"},
      {"storage_move", R"({"oldPath":"documents/summary.csv","newPath":"/uploads/letter.pdf"})"},
      {"storage_move", R"({"oldPath":"/uploads/letter.pdf","newPath":"documents/letter.pdf"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error(c.command, c.args), "A file named letter.pdf already exists in this folder");
    EXPECT_EQ(stored_texts(), files);
    EXPECT_EQ(counted(tenant), figures);
  }

  // Onto itself, and onto a free name: allowed, and nothing is replaced.
  ok("storage_rename", R"({"oldPath":"/documents/letter.pdf","newName":"letter.pdf"})");
  ok("storage_move", R"({"oldPath":"documents/letter.pdf","newPath":"/documents/letter.pdf"})");
  ok("storage_move", R"({"oldPath":"/documents/summary.csv","newPath":"/uploads/summary.csv"})");
  EXPECT_EQ(stored_texts(), (std::map<std::string, std::string>{{"documents/letter.pdf", "fourteen bytes"},
                                                                {"uploads/letter.pdf", "another letter"},
                                                                {"uploads/summary.csv", "twenty-three bytes here"}}));
  EXPECT_EQ(counted(tenant), figures);
  EXPECT_EQ(counted(tenant), stored(tenant));
}

TEST_F(StoreFaults, EnablingWithoutTheProviderSettingsWritesNothing) {
  struct Case {
    const char* variable;
    const char* value;  // none: unset
  } cases[] = {{"SPACES_BUCKET_NAME", nullptr},
               {"SPACES_ACCESS_ID", nullptr},
               {"SPACES_ENDPOINT", nullptr},
               {"SPACES_REGION", nullptr},
               {"SPACES_ENDPOINT", "ftp://s3.localhost"}};
  as(admin);
  for (const auto& c : cases) {
    if (c.value) ::setenv(c.variable, c.value, 1);
    else ::unsetenv(c.variable);
    EXPECT_TRUE(error("storage_enable", "{}").starts_with("Configuration error: ")) << c.variable;
    s3_fixture::server()->export_settings();
    EXPECT_EQ(users_fixture::value("SELECT count(*) FROM tenant_storage_settings WHERE tenant_id = $1",
                                   db::pg::Params().add(tenant)),
              "0")
        << c.variable;
    EXPECT_FALSE(ok("storage_get_status", "{}")["enabled"].get<bool>());
  }
  ok("storage_enable", "{}");
  EXPECT_TRUE(ok("storage_get_status", "{}")["enabled"].get<bool>());
}

// A stored export whose counter update fails succeeds and leaves the count owed; one refused
// before anything is stored does not say its object is stored.
TEST_F(StoreFaults, AnExportWhoseCounterUpdateFailsSucceedsAndOwesTheCount) {
  enable();
  auto before = export_for(tenant, admin);
  ASSERT_TRUE(before) << before.error().user_message();

  const std::string trigger = "refuse_usage_" + std::to_string(::getpid());
  users_fixture::exec(
      "CREATE OR REPLACE FUNCTION " + trigger +
      "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'usage refused'; END $$");
  // Only the counter updates: the export's start goes through, so its object is stored.
  users_fixture::exec("CREATE TRIGGER " + trigger + " BEFORE UPDATE ON storage_usage FOR EACH ROW WHEN (NEW.tenant_id::text = '" +
                      tenant + "' AND NEW.used_bytes <> OLD.used_bytes) EXECUTE FUNCTION " + trigger + "()");
  auto done = export_for(tenant, admin);
  users_fixture::exec("DROP TRIGGER " + trigger + " ON storage_usage");
  users_fixture::exec("DROP FUNCTION " + trigger + "()");
  ASSERT_TRUE(done) << done.error().user_message();
  EXPECT_EQ(stored(tenant).second, 2);
  EXPECT_TRUE(owed());
  // The next status read makes the count owed.
  ok("storage_get_status", "{}");
  for (int i = 0; i < 500 && counted(tenant) != stored(tenant); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counted(tenant), stored(tenant));

  // Refused before anything is stored: the flag stays off.
  auto refused = storage::operations::exports::upload_export(pool(), tenant, viewer.user_id, core::UserRole::Viewer,
                                                             "a.csv", {'a'}, "text/csv");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().object_stored);
}

// Each change the store made but answered after the deadline answers the time-out, and the
// next status read brings the figures to what the store holds.
TEST_F(StoreFaults, AChangeAnsweredPastTheDeadlineIsRecounted) {
  LateStore late;
  each_late_change(late, [&] { late.be_late(true); });
}

// Each change held in front of the store past the deadline and carried out only after the
// recount its time-out owed has listed: once the request can no longer land (a period shortened
// here), a second recount brings the figures to what the store holds.
TEST_F(StoreFaults, AChangeCarriedOutAfterItsRecountIsRecountedOnceItCanNoLongerLand) {
  storage::quota::set_request_may_land_for(6s);
  LateStore late;
  each_late_change(late, [&] { late.hold_in_front(); });
}

// A move whose copy is made but whose source the store then refuses to delete leaves the file at
// both paths: the next status read brings the figures to what the store holds.
TEST_F(StoreFaults, AMoveWhoseSourceDeleteIsRefusedIsRecounted) {
  test_support::ScriptedStore refusing([](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "DELETE")
      return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/xml\r\nContent-Length: 0\r\n\r\n");
    return storage_fixture::forward_to_store(r);
  });
  ::setenv("SPACES_ENDPOINT", refusing.endpoint().c_str(), 1);
  enable();
  upload("/uploads/a.txt", std::string(900, 'a'));
  ASSERT_EQ(counted(tenant), (std::pair<std::int64_t, std::int64_t>{900, 1}));
  EXPECT_EQ(outcome("storage_move", R"({"oldPath":"/uploads/a.txt","newPath":"/documents/a.txt"})"),
            "Storage error: service error");
  ASSERT_EQ(stored(tenant), (std::pair<std::int64_t, std::int64_t>{1800, 2}));  // at both paths
  ok("storage_get_status", "{}");
  for (int i = 0; i < 1000 && counted(tenant) != stored(tenant); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counted(tenant), stored(tenant));
}

TEST_F(StoreFaults, AStalledStoreDoesNotHoldUpAnotherTenantsExport) {
  enable();
  const auto other = users_fixture::add_tenant();
  const auto other_admin = storage_fixture::add_person(other, "admin");
  as(other_admin);
  ok("storage_enable", "{}");

  test_support::ScriptedStore stalled([](const auto&) -> std::optional<std::string> { return std::nullopt; });
  storage::s3::set_default_deadline(3s);
  ::setenv("SPACES_ENDPOINT", stalled.endpoint().c_str(), 1);
  auto waiting = std::async(std::launch::async, [&] { return export_for(tenant, admin); });
  for (int i = 0; i < 200 && stalled.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalled.requests().size(), 1u);
  s3_fixture::server()->export_settings();

  auto done = export_for(other, other_admin);
  ASSERT_TRUE(done) << done.error().user_message();
  // The other export finished while the first was still on its first request.
  EXPECT_EQ(stalled.requests().size(), 1u);
  auto first = waiting.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().user_message(), "Storage error: request has timed out");
}

TEST_F(StoreFaults, DownloadsAboveTheLimitAreRefused) {
  enable();
  const auto limit = storage::providers::kDownloadLimitBytes;
  auto p = s3_fixture::provider(tenant);
  ASSERT_TRUE(p->upload_file("/uploads/big.bin", std::vector<std::uint8_t>(limit + 1, 'x'), "application/octet-stream"));
  EXPECT_EQ(error("storage_download_file", R"({"path":"/uploads/big.bin"})"),
            fmt::format("Storage error: File too large to download: {} bytes (the limit is {} bytes)", limit + 1, limit));
  EXPECT_EQ(error("storage_download_file", R"({"path":"/uploads/none.bin"})"), "File not found: /uploads/none.bin");
  upload("/uploads/small.bin", "abc");
  EXPECT_EQ(ok("storage_download_file", R"({"path":"/uploads/small.bin"})"), codec::Json::parse("[97,98,99]"));
}

}  // namespace
