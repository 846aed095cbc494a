// The recount owed later by a process that has ended, seen from a new process on the same
// databases: one that starts runs it when due without a status read, and a status read once it
// is due answers what that recount counts.
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <future>

#include "app/lib.h"
#include "support/process.h"
#include "../recount_fixture.h"

namespace {

using namespace recount_fixture;

// Run as a child process by the tests below (skipped otherwise): signed in as the tenant's
// administrator, it uploads through a store that holds the PUT past the client's deadline until
// the recount the time-out owed has listed, then carries it out. It ends once the file is
// stored and that recount has written, long before the recount owed later is due.
TEST(UnknownOutcomeChild, UploadsAndEnds) {
  const char* url = std::getenv("KV_OWED_CHILD_DB");
  const char* tenant = std::getenv("KV_OWED_CHILD_TENANT");
  const char* subject = std::getenv("KV_OWED_CHILD_SUBJECT");
  const char* path = std::getenv("KV_OWED_CHILD_PATH");
  const char* store_port = std::getenv("KV_OWED_CHILD_STORE_PORT");
  if (!url || !tenant || !subject || !path || !store_port) GTEST_SKIP() << "runs only as the tests' child";
  storage::s3::set_default_deadline(3s);
  upload_late_and_wait_for_recount(url, tenant, subject, path, std::stoi(store_port), std::string(1000, 'u'));
}

// A process started the way the application starts (its own App, pool and state), on the same
// databases; it reads no status.
struct StartedProcess {
  explicit StartedProcess(const std::string& app_url = users_fixture::shared_db().url) {
    data_home = std::filesystem::temp_directory_path() / ("kv-owed-start-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(++count));
    std::filesystem::create_directories(data_home);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("APP_DATABASE_URL", app_url.c_str(), 1);
    // Any database answers for the leads catalogue here: start-up only connects to it.
    ::setenv("LEADS_DATABASE_URL", app_url.c_str(), 1);
    app.manage(status);
    app::backend_init_task(app, status);
    EXPECT_NE(app.state<AppState>(), nullptr) << codec::dump(status->status_text());
  }
  ~StartedProcess() {
    ::unsetenv("APP_DATABASE_URL");
    ::unsetenv("LEADS_DATABASE_URL");
    std::error_code ignored;
    std::filesystem::remove_all(data_home, ignored);
  }
  static inline int count = 0;
  std::filesystem::path data_home;
  shell::App app{4};
  std::shared_ptr<BackendStatus> status = std::make_shared<BackendStatus>();
};

// Run as a child process by the two-process test below (skipped otherwise): a process started
// on the same databases, its store the given one, that prints "READY " once started and then
// runs until it is killed.
TEST(StartedProcessChild, StartsAndRuns) {
  const char* store = std::getenv("KV_STARTED_CHILD_STORE");
  if (!store || !std::getenv("KV_STARTED_CHILD_DB")) GTEST_SKIP() << "runs only as the tests' child";
  ::setenv("SPACES_ENDPOINT", store, 1);
  StartedProcess started(std::getenv("KV_STARTED_CHILD_DB"));
  std::printf("READY \n");
  std::fflush(stdout);
  std::this_thread::sleep_for(120s);
}

class OwedAtStart : public Recount {
 protected:
  void TearDown() override {
    storage::quota::set_status_wait_for_recount(storage::quota::kStatusWaitsForRecount);
    Recount::TearDown();
  }

  // A child process uploads `path` with an unknown outcome and ends; its recount missed the
  // file, and the recount owed later is in the database.
  void change_in_ended_process(const std::string& path) {
    ASSERT_NO_FATAL_FAILURE(run_child_test(
        "UnknownOutcomeChild.UploadsAndEnds",
        {"KV_OWED_CHILD_DB=" + users_fixture::shared_db().url, "KV_OWED_CHILD_TENANT=" + tenant,
         "KV_OWED_CHILD_SUBJECT=" + admin.subject, "KV_OWED_CHILD_PATH=" + path,
         "KV_OWED_CHILD_STORE_PORT=" + std::to_string(s3_fixture::server()->port())},
        ::testing::TempDir() + "owed_child_" + std::to_string(::getpid()) + ".log"));
    ASSERT_TRUE(usage_row_has("recount_due_at > now() + interval '20 minutes'")) << due_at();
    ASSERT_NE(counted(tenant), stored(tenant));
    ASSERT_FALSE(owed());
  }
  // A file the store holds that the counters never saw, and the recount owed later already due:
  // what a change of unknown outcome leaves once its request has landed.
  void landed_unseen(const std::string& key, std::size_t size) {
    const std::string body(size, 'x');
    auto put = client_of(s3_fixture::server()->endpoint())
                   ->put_object("tenants/" + tenant + "/" + key,
                                std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                std::optional<std::string>("text/plain"));
    ASSERT_TRUE(put) << put.error().summary();
    owe_later_in(-1);
    ASSERT_NE(counted(tenant), stored(tenant));
  }
  // Moves the recount owed later to `seconds` from now by the database's clock; the time as
  // PostgreSQL writes it.
  std::string owe_later_in(int seconds) {
    users_fixture::exec("UPDATE storage_usage SET recount_due_at = now() + make_interval(secs => $2) "
                        "WHERE tenant_id = $1",
                        db::pg::Params().add(tenant).add(seconds));
    return due_at();
  }
  // The status command's used_bytes.
  std::int64_t status_bytes() {
    auto j = ok("storage_get_status", "{}");
    return j.contains("used_bytes") ? j["used_bytes"].get<std::int64_t>() : -1;
  }
};

// The process that owed the recount ended before it was due; a process started afterwards, which
// reads no status, recounts to the store's figures once it is due by the database's clock, not
// before, and clears it.
TEST_F(OwedAtStart, AStartedProcessRunsTheRecountOwedLaterWhenDue) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  ASSERT_NO_FATAL_FAILURE(change_in_ended_process("/uploads/late.txt"));
  const auto before = counted(tenant);
  const std::string stamp = calculated_at();
  const std::string due = owe_later_in(6);

  StartedProcess started;
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(usage_row_has("recount_due_at > now()")) << "the time came before the check";
  EXPECT_EQ(counted(tenant), before);
  EXPECT_EQ(calculated_at(), stamp);

  for (int i = 0; i < 600 && counted(tenant) != stored(tenant); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counted(tenant), stored(tenant));
  EXPECT_EQ(due_at(), "");
  EXPECT_FALSE(owed());
  EXPECT_TRUE(usage_row_has("last_calculated_at::timestamptz >= CAST($1 AS TIMESTAMPTZ)", db::pg::Params().add(due)))
      << due << " " << calculated_at();
}

// A listing the store answers as the test says: refused, held until released, or the store's.
class ListingStore {
 public:
  enum class Listing { Refused, Held };
  explicit ListingStore(Listing listing) : listing_(listing) {}
  ~ListingStore() { release(); }
  std::string endpoint() const { return store_.endpoint(); }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool listed() {
    std::lock_guard lock(m_);
    return listed_;
  }

 private:
  Listing listing_;
  std::mutex m_;
  std::condition_variable cv_;
  bool listed_ = false, released_ = false;
  ScriptedStore store_{[this](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.target.find("list-type=2") != std::string::npos) {
      std::unique_lock lock(m_);
      listed_ = true;
      if (listing_ == Listing::Refused)
        return ScriptedStore::reply(403, "<Error><Code>AccessDenied</Code><Message>denied</Message></Error>",
                                    "Content-Type: application/xml\r\n");
      cv_.wait_for(lock, 30s, [&] { return released_; });
    }
    return storage_fixture::forward_to_store(r);
  }};
};

// Once the recount owed later is due, the first status read here answers what it counts. A
// recount that outlasts the read's wait leaves the read the stored figures and writes when it
// ends; one that fails leaves the stored figures and the recount owed.
TEST_F(OwedAtStart, AStatusReadOnceTheRecountIsDueAnswersTheStoresFigures) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));

  {
    SCOPED_TRACE("a child process made the change and ended");
    ASSERT_NO_FATAL_FAILURE(change_in_ended_process("/uploads/late.txt"));
    owe_later_in(-1);
    EXPECT_EQ(status_bytes(), stored(tenant).first);
    EXPECT_EQ(counted(tenant), stored(tenant));
    EXPECT_EQ(due_at(), "");
    EXPECT_FALSE(owed());
  }
  {
    SCOPED_TRACE("the listing outlasts the read's wait");
    ASSERT_NO_FATAL_FAILURE(landed_unseen("uploads/landed.txt", 2000));
    storage::quota::set_status_wait_for_recount(1s);
    ListingStore store(ListingStore::Listing::Held);
    ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);
    const auto before = counted(tenant);
    auto read = std::async(std::launch::async, [&] { return status_bytes(); });
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(store.listed());
    EXPECT_EQ(read.get(), before.first);
    store.release();
    expect_recounted_to_stored();
    EXPECT_EQ(due_at(), "");
    s3_fixture::server()->export_settings();
  }
  {
    SCOPED_TRACE("the store refuses the listing");
    ASSERT_NO_FATAL_FAILURE(landed_unseen("uploads/refused.txt", 3000));
    ListingStore store(ListingStore::Listing::Refused);
    ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);
    const auto before = counted(tenant);
    EXPECT_EQ(status_bytes(), before.first);
    EXPECT_TRUE(store.listed());
    EXPECT_EQ(counted(tenant), before);
    EXPECT_NE(due_at(), "");
    s3_fixture::server()->export_settings();
  }
}

// Sends each request on to the real store, but holds the listings of the tenant's area until two
// have been asked for (or it is released); counts those answered.
class TwoListings {
 public:
  explicit TwoListings(std::string tenant) : tenant_(std::move(tenant)) {}
  ~TwoListings() { release(); }
  std::string endpoint() const { return store_.endpoint(); }
  bool wait_both_asked() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return asked_ >= 2; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_both_answered() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return answered_ >= 2; });
  }

 private:
  std::string tenant_;
  std::mutex m_;
  std::condition_variable cv_;
  int asked_ = 0, answered_ = 0;
  bool released_ = false;
  ScriptedStore store_{[this](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    const bool listing =
        r.target.find("list-type=2") != std::string::npos && r.target.find(tenant_) != std::string::npos;
    if (listing) {
      std::unique_lock lock(m_);
      ++asked_;
      cv_.notify_all();
      cv_.wait_for(lock, 60s, [&] { return released_; });
    }
    std::string answer = storage_fixture::forward_to_store(r);
    if (listing) {
      std::lock_guard lock(m_);
      ++answered_;
      cv_.notify_all();
    }
    return answer;
  }};
};

struct BothRun {
  const char* what;
  bool change_meanwhile;  // an upload here while both listings are held
};
const BothRun kBothRun[] = {
    {"both list the same area", false},
    {"an upload begins and ends while both list", true},
};

// Two processes started after the one that owed the recount ended both run it when due, their
// listings held until both have asked. Of two that listed the same area one writes and clears it,
// the other writes nothing and leaves a recount owed; after an upload meanwhile neither writes,
// and the next status read answers the store's figures. Either way the figures end as the store's.
TEST_F(OwedAtStart, TwoStartedProcessesBothRunTheRecountOwedLater) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int n = 0;
  for (const auto& c : kBothRun) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(change_in_ended_process(fmt::format("/uploads/late{}.txt", n)));
    const auto before = counted(tenant);
    TwoListings store(tenant);
    ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);
    owe_later_in(3);

    const std::string log = ::testing::TempDir() + "started_child_" + std::to_string(::getpid()) + ".log";
    const int child = test_support::spawn(
        {self, "--gtest_filter=StartedProcessChild.StartsAndRuns"},
        {"KV_STARTED_CHILD_DB=" + users_fixture::shared_db().url, "KV_STARTED_CHILD_STORE=" + store.endpoint()}, log);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(test_support::wait_until_ready(child, log, 1200)) << test_support::read_text_file(log);
    auto started = std::make_unique<StartedProcess>();
    EXPECT_TRUE(store.wait_both_asked()) << test_support::read_text_file(log);
    EXPECT_EQ(counted(tenant), before);
    if (c.change_meanwhile) upload(fmt::format("/uploads/meanwhile{}.txt", n), std::string(10, 'm'));
    store.release();
    EXPECT_TRUE(store.wait_both_answered());

    if (c.change_meanwhile) {
      for (int i = 0; i < 300 && !owed(); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(owed());
      EXPECT_NE(due_at(), "");
      EXPECT_NE(counted(tenant), stored(tenant));
      EXPECT_EQ(status_bytes(), stored(tenant).first);
    } else {
      for (int i = 0; i < 300 && !owed(); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(owed()) << "the second recount wrote";
    }
    EXPECT_EQ(counted(tenant), stored(tenant));
    EXPECT_EQ(due_at(), "");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove(log);
    started.reset();
    s3_fixture::server()->export_settings();
    ++n;
  }
}

}  // namespace
