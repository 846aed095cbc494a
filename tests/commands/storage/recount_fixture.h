// The set-up the recount tests share: the Recount fixture (the commands, the usage row read
// back, a stale count), a store whose listing is held until the test takes it, one that holds a
// DELETE until released, a storage process of its own, and the child processes that upload with
// an unknown outcome and end.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/app_db/storage.h"
#include "fixture.h"
#include "storage/providers/kestrelvane.h"
#include "storage/quota.h"
#include "support/process.h"
#include "support/scripted_store.h"

namespace recount_fixture {

using namespace std::chrono_literals;
using storage_fixture::counted;
using storage_fixture::stored;
using test_support::S3Server;
using test_support::ScriptedStore;
using Figures = std::pair<std::int64_t, std::int64_t>;

inline std::shared_ptr<storage::s3::Client> client_of(const std::string& endpoint) {
  auto c = storage::s3::Client::create({endpoint, S3Server::kRegion, {S3Server::kAccessId, S3Server::kSecret},
                                        S3Server::kBucket});
  EXPECT_TRUE(c);
  return *c;
}

// One listing page of everything the real store holds in the tenant's area now.
inline std::string real_listing(const std::string& tenant) {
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

// A store whose listing is what the real store holds when the test takes it (once asked),
// answered once released.
class HeldListing {
 public:
  explicit HeldListing(std::string tenant) : tenant_(std::move(tenant)) {}
  ~HeldListing() {
    take();
    release();
  }

  storage::providers::HostedStorageProvider provider() const {
    return storage::providers::HostedStorageProvider(S3Server::kBucket, "tenants/" + tenant_,
                                                      client_of(store_.endpoint()));
  }
  void wait_asked() {
    std::unique_lock lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return asked_; })) << "the recount never listed";
  }
  // The listing is what the real store holds now (when it was asked; else when it is).
  void take() {
    std::unique_lock lock(m_);
    take_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return taken_ || !asked_; });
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
  bool asked_ = false, take_ = false, taken_ = false, released_ = false;
  ScriptedStore store_{[this](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    std::unique_lock lock(m_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return take_; });
    lock.unlock();
    std::string answer = real_listing(tenant_);
    lock.lock();
    taken_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return answer;
  }};
};

// Sends each request on to the real store unchanged and passes its answer back, but holds a
// DELETE until released.
class HeldDelete {
 public:
  ~HeldDelete() { release(); }
  std::string endpoint() const { return store_.endpoint(); }
  void wait_held() {
    std::unique_lock lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return held_; })) << "no DELETE reached the store";
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  ScriptedStore store_{[this](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "DELETE") {
      std::unique_lock lock(m_);
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 30s, [&] { return released_; });
    }
    return storage_fixture::forward_to_store(r);
  }};
};

// A storage process beside the test's: its own pool on the app database at `url`, its own state
// and storage commands.
struct StorageProcess {
  explicit StorageProcess(const std::string& url) {
    auto opened = db::app_db::init_app_database(url);
    if (!opened) {
      error = opened.error().text();
      return;
    }
    state->app_db = std::move(*opened);
    app.manage(state);
    commands::register_storage_commands(d);
  }
  std::string error;  // why the pool did not open; empty when it did
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  shell::App app{4};
  shell::Dispatcher d{app};
};

// A child process's body: signed in as `subject`, it uploads `data` to `path` through a store that
// holds the PUT past the client's deadline until the recount the time-out owed has listed, then
// carries it out on the real store at `store_port`. It returns once the file is stored and that
// recount has written.
inline void upload_late_and_wait_for_recount(const char* url, const char* tenant, const char* subject,
                                             const char* path, int store_port, const std::string& data) {
  std::mutex m;
  std::condition_variable cv;
  bool listed = false, stored_late = false;
  ScriptedStore late([&](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "PUT") {
      {
        std::unique_lock lock(m);
        cv.wait_for(lock, 60s, [&] { return listed; });
      }
      std::string answer = storage_fixture::forward_to_store(r, store_port);
      std::lock_guard lock(m);
      stored_late = true;
      cv.notify_all();
      return answer;
    }
    std::string answer = storage_fixture::forward_to_store(r, store_port);
    if (r.target.find("list-type=2") != std::string::npos) {
      std::lock_guard lock(m);
      listed = true;
      cv.notify_all();
    }
    return answer;
  });
  ::setenv("SPACES_ENDPOINT", late.endpoint().c_str(), 1);

  StorageProcess process(url);
  ASSERT_EQ(process.error, "");
  test_support::sign_in(subject);

  auto r = process.d.call("storage_upload_file",
                          fmt::format(R"({{"path":"{}","data":{},"contentType":"text/plain"}})", path,
                                      storage_fixture::byte_list(data)));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.body.find("request has timed out"), std::string::npos) << r.body;
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return stored_late; })) << "the upload was never carried out";
  }
  auto owed = [&] {
    auto v = process.state->app_db.pool->exec("SELECT recount_owed::text FROM storage_usage WHERE tenant_id = $1",
                                              db::pg::Params().add(tenant));
    return !v || v->size() == 0 || v->raw(0, 0) != "false";
  };
  for (int i = 0; i < 600 && owed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(owed()) << "the recount the time-out owed never wrote";
}

// Runs `test` of this binary as a child process with `env` added, its output in `log`, and waits
// (two minutes at most, then kills it) until it ends; it must have run and passed.
inline void run_child_test(const std::string& test, const std::vector<std::string>& env, const std::string& log) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int child = test_support::spawn({self, "--gtest_filter=" + test}, env, log);
  ASSERT_GT(child, 0);
  int status = -1;
  for (int i = 0; i < 1200 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test_support::read_text_file(log);
  ASSERT_EQ(test_support::read_text_file(log).find("[  SKIPPED ]"), std::string::npos);
  std::filesystem::remove(log);
}

class Recount : public storage_fixture::StorageCommands {
 protected:
  void TearDown() override {
    users_fixture::exec(fmt::format("DROP TRIGGER IF EXISTS {0} ON storage_usage", name_));
    users_fixture::exec(fmt::format("DROP FUNCTION IF EXISTS {0}()", name_));
    s3_fixture::server()->export_settings();
    storage::s3::set_default_deadline(30s);
    storage::quota::set_liveness_periods(storage::quota::kMarkAliveEvery, storage::quota::kProcessGoneAfter);
    storage::quota::set_request_may_land_for(storage::quota::kRequestMayLandFor);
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
  // When a recount is owed later, as PostgreSQL writes the time; "" when none is.
  std::string due_at() {
    return users_fixture::value("SELECT coalesce(recount_due_at::text, '') FROM storage_usage WHERE tenant_id = $1",
                                db::pg::Params().add(tenant));
  }
  // Whether the condition holds of the tenant's usage row, as PostgreSQL finds it now.
  bool usage_row_has(const std::string& condition, const db::pg::Params& params = db::pg::Params()) {
    return users_fixture::value("SELECT (" + condition + ")::text FROM storage_usage WHERE tenant_id = '" + tenant + "'",
                                params) == "true";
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

}  // namespace recount_fixture
