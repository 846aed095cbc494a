// Recounts beside the changes they count: uploads, moves and deletions made through the commands
// while a recount's listing is held (by a store that answers with the real store's contents
// when asked, then waits), in this process and from a second pool as another process; an
// upload whose counter update lands after the listing saw its object; a status read that
// leaves the recount to the store lane; and a listing that never ends.
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "db/app_db/storage.h"
#include "fixture.h"
#include "storage/providers/kestrelvane.h"
#include "storage/quota.h"
#include "support/scripted_store.h"

namespace {

using namespace std::chrono_literals;
using storage_fixture::counted;
using storage_fixture::stored;
using test_support::S3Server;
using test_support::ScriptedStore;
using Figures = std::pair<std::int64_t, std::int64_t>;

std::shared_ptr<storage::s3::Client> client_of(const std::string& endpoint) {
  auto c = storage::s3::Client::create({endpoint, S3Server::kRegion, {S3Server::kAccessId, S3Server::kSecret},
                                        S3Server::kBucket});
  EXPECT_TRUE(c);
  return *c;
}

// One listing page of everything the real store holds in the tenant's area now.
std::string real_listing(const std::string& tenant) {
  auto client = client_of(s3_fixture::server()->endpoint());
  std::string contents;
  storage::s3::ListRequest r{"tenants/" + tenant + "/", std::nullopt, std::nullopt, std::nullopt};
  (void)client->list_pages(r, [&](storage::s3::ListPage& page) {
    for (const auto& o : page.objects)
      contents += fmt::format("<Contents><Key>{}</Key><Size>{}</Size></Contents>", o.key, o.size.value_or(0));
    return true;
  });
  return ScriptedStore::reply(
      200, "<?xml version=\"1.0\"?><ListBucketResult>" + contents + "<IsTruncated>false</IsTruncated></ListBucketResult>");
}

// A store whose listing is what the real store held when it was asked, answered once released.
class HeldListing {
 public:
  explicit HeldListing(std::string tenant) : tenant_(std::move(tenant)) {}
  ~HeldListing() { release(); }

  storage::providers::HostedStorageProvider provider() const {
    return storage::providers::HostedStorageProvider(S3Server::kBucket, "tenants/" + tenant_,
                                                      client_of(store_.endpoint()));
  }
  void wait_asked() {
    std::unique_lock lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return asked_; })) << "the recount never listed";
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string tenant_;
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false, released_ = false;
  ScriptedStore store_{[this](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    std::string answer = real_listing(tenant_);
    std::unique_lock lock(m_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return answer;
  }};
};

class Recount : public storage_fixture::StorageCommands {
 protected:
  void TearDown() override {
    users_fixture::exec(fmt::format("DROP TRIGGER IF EXISTS {0} ON storage_usage", name_));
    users_fixture::exec(fmt::format("DROP FUNCTION IF EXISTS {0}()", name_));
    s3_fixture::server()->export_settings();
    storage::s3::set_default_deadline(30s);
    StorageCommands::TearDown();
  }
  bool owed() {
    return users_fixture::value("SELECT recount_owed::text FROM storage_usage WHERE tenant_id = $1",
                                db::pg::Params().add(tenant)) == "true";
  }
  std::string calculated_at() {
    return users_fixture::value("SELECT coalesce(last_calculated_at, '') FROM storage_usage WHERE tenant_id = $1",
                                db::pg::Params().add(tenant));
  }
  void make_stale() {
    users_fixture::exec("UPDATE storage_usage SET used_bytes = 29600, file_count = 296, last_calculated_at = "
                        "'2020-01-01T00:00:00+00:00' WHERE tenant_id = $1",
                        db::pg::Params().add(tenant));
  }
  // Waits until the figures are the store's contents (a background recount).
  void expect_recounted_to_stored() {
    for (int i = 0; i < 500 && counted(tenant) != stored(tenant); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(counted(tenant), stored(tenant));
  }
  std::string name_ = "hold_usage_" + std::to_string(::getpid());
};

struct Interleaving {
  const char* what;
  std::function<void(Recount&)> during;  // through the commands, while the listing is held
  bool other_process;                    // the recount on a pool of its own
};

class Interleavings : public Recount, public ::testing::WithParamInterface<Interleaving> {
 public:
  void upload_now(const std::string& path, std::string_view content) { upload(path, content); }
  storage_fixture::Json call_now(std::string_view command, std::string_view args) { return ok(command, args); }
};

TEST_P(Interleavings, ARecountWritesNoFigureThatMissesOrDoublesAChangeMadeWhileItListed) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  upload("/uploads/b.txt", std::string(50, 'b'));
  for (int i = 0; i < 5; ++i) upload(fmt::format("/uploads/many/f{}.txt", i), "0123456789");
  ASSERT_EQ(counted(tenant), (Figures{200, 7}));

  std::optional<db::app_db::AppDatabase> other;
  if (GetParam().other_process) {
    auto opened = db::app_db::init_app_database(users_fixture::shared_db().url);
    ASSERT_TRUE(opened) << opened.error().text();
    other = std::move(*opened);
  }
  db::pg::Pool& pool = other ? *other->pool : users_fixture::pool();
  HeldListing held(tenant);
  const auto provider = held.provider();
  auto recount = std::async(std::launch::async, [&] { return storage::quota::recount(pool, tenant, provider); });
  held.wait_asked();
  GetParam().during(static_cast<Interleavings&>(*this));
  held.release();
  auto r = recount.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(counted(tenant), stored(tenant));

  // The count is owed: the next status read recounts.
  EXPECT_TRUE(owed());
  ok("storage_get_status", "{}");
  expect_recounted_to_stored();
  for (int i = 0; i < 500 && owed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(owed());
}

const Interleaving kInterleavings[] = {
    {"an upload", [](Recount& t) { static_cast<Interleavings&>(t).upload_now("/uploads/c.txt", "0123456789"); },
     false},
    {"a folder delete",
     [](Recount& t) { static_cast<Interleavings&>(t).call_now("storage_delete", R"({"path":"/uploads/many"})"); },
     false},
    {"a move",
     [](Recount& t) {
       static_cast<Interleavings&>(t).call_now("storage_move",
                                               R"({"oldPath":"/uploads/a.txt","newPath":"/uploads/z.txt"})");
     },
     false},
    {"an upload, the recount in another process",
     [](Recount& t) { static_cast<Interleavings&>(t).upload_now("/uploads/c.txt", "0123456789"); }, true},
};
INSTANTIATE_TEST_SUITE_P(Changes, Interleavings, ::testing::ValuesIn(kInterleavings),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(Recount, AnOlderListingThatFinishesLastWritesNothing) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  auto opened = db::app_db::init_app_database(users_fixture::shared_db().url);
  ASSERT_TRUE(opened) << opened.error().text();
  HeldListing held(tenant);
  const auto older = held.provider();
  auto first = std::async(std::launch::async, [&] { return storage::quota::recount(*opened->pool, tenant, older); });
  held.wait_asked();
  upload("/uploads/b.txt", std::string(50, 'b'));
  // A second process lists after the upload and writes first.
  auto second = storage::quota::recount(users_fixture::pool(), tenant, *s3_fixture::provider(tenant));
  ASSERT_TRUE(second) << second.error().user_message();
  EXPECT_EQ(counted(tenant), (Figures{150, 2}));
  held.release();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(counted(tenant), stored(tenant));
}

TEST_F(Recount, AnObjectListedBeforeItsOwnCounterUpdateIsCountedOnce) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  // An upload's counter update waits for an advisory lock the test holds, before it locks the row.
  const std::int64_t key = 4'200'000 + ::getpid();
  users_fixture::exec(fmt::format(
      "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF current_query() LIKE "
      "'%used_bytes::BIGINT + CAST%' THEN PERFORM pg_advisory_xact_lock({1}); END IF; RETURN NULL; END $$",
      name_, key));
  users_fixture::exec(fmt::format(
      "CREATE TRIGGER {0} BEFORE UPDATE ON storage_usage FOR EACH STATEMENT EXECUTE FUNCTION {0}()", name_));
  PGconn* holder = PQconnectdb(users_fixture::shared_db().url.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, fmt::format("SELECT pg_advisory_lock({})", key).c_str()));

  auto uploading = std::async(std::launch::async, [&] { return d.call("storage_upload_file",
      R"({"path":"/uploads/b.txt","data":[1,2,3,4,5,6,7,8,9,10],"contentType":"text/plain"})"); });
  auto waiting = [&] {
    return users_fixture::value(fmt::format("SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = {} AND NOT granted", key));
  };
  for (int i = 0; i < 1000 && waiting() == "0"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stored(tenant), (Figures{110, 2}));  // in the store, not yet counted

  auto r = storage::quota::recount(users_fixture::pool(), tenant, *s3_fixture::provider(tenant));
  EXPECT_FALSE(r);
  PQclear(PQexec(holder, fmt::format("SELECT pg_advisory_unlock({})", key).c_str()));
  PQfinish(holder);
  EXPECT_TRUE(uploading.get().ok);
  EXPECT_EQ(counted(tenant), (Figures{110, 2}));
  EXPECT_TRUE(owed());
}

TEST_F(Recount, AStaleStatusAnswersAtOnceWhateverTheStoreDoes) {
  enable();
  ScriptedStore stalled([](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    return std::nullopt;
  });
  storage::s3::set_default_deadline(2s);
  ::setenv("SPACES_ENDPOINT", stalled.endpoint().c_str(), 1);
  make_stale();
  const auto stamp = calculated_at();
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto status = ok("storage_get_status", "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(status["used_bytes"], 29600);
  }
  // One recount of the tenant at a time: the stalled listing is the only request.
  for (int i = 0; i < 500 && stalled.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stalled.requests().size(), 1u);
  // It ends at its deadline and changes nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(calculated_at(), stamp);
  EXPECT_EQ(counted(tenant), (Figures{29600, 296}));
}

TEST_F(Recount, ARecountOfAListingThatNeverEndsStopsAtItsBound) {
  enable();
  upload("/uploads/a.txt", "abc");
  std::atomic<int> pages = 0;
  ScriptedStore endless([&](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    // Far past the bound, it gives in.
    const int n = ++pages;
    return ScriptedStore::reply(
        200, fmt::format("<?xml version=\"1.0\"?><ListBucketResult><Contents><Key>tenants/{0}/f{1}</Key><Size>1</Size>"
                         "</Contents><IsTruncated>{2}</IsTruncated><NextContinuationToken>t{1}</NextContinuationToken>"
                         "</ListBucketResult>",
                         tenant, n, n < 5000 ? "true" : "false"));
  });
  storage::providers::HostedStorageProvider p(S3Server::kBucket, "tenants/" + tenant, client_of(endless.endpoint()));
  auto r = storage::quota::recount(users_fixture::pool(), tenant, p);
  ASSERT_FALSE(r);
  // The README's bound: a listing stops with an error past 1000 pages.
  EXPECT_EQ(r.error().user_message(), "Storage error: the store's listing is longer than 1000 pages");
  EXPECT_EQ(endless.requests().size(), 1000u);
  EXPECT_EQ(counted(tenant), (Figures{3, 1}));
}

}  // namespace
