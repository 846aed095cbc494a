// Recounts beside the changes they count: uploads, moves and deletions made through the commands
// while a recount's listing is held (by a store that answers with the real store's contents
// when asked, then waits), in this process and from a second pool as another process; an
// upload whose counter update lands after the listing saw its object; a status read that
// leaves the recount to the store lane; and a listing that never ends.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/time.h"
#include "db/app_db/storage.h"
#include "fixture.h"
#include "storage/providers/kestrelvane.h"
#include "storage/quota.h"
#include "support/process.h"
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

// A loopback relay to a server that passes bytes both ways, or while paused holds them (its
// connections stay open), as a link that carries nothing for a while and then relays again.
class PausableRelay {
 public:
  explicit PausableRelay(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PausableRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(target_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }
  void relay(int client, int server) {
    char buf[16384];
    for (bool open = true; open && !stop_;) {
      if (paused_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(client);
    ::close(server);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, paused_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // only the acceptor adds to it
};

// The URL with its port replaced.
std::string with_port(const std::string& url, int port) {
  const auto at = url.rfind('@');
  const auto colon = url.find(':', at);
  const auto slash = url.find('/', colon);
  return url.substr(0, colon + 1) + std::to_string(port) + url.substr(slash);
}
int port_of(const std::string& url) {
  const auto colon = url.find(':', url.rfind('@'));
  return std::stoi(url.substr(colon + 1));
}

class Recount : public storage_fixture::StorageCommands {
 protected:
  void TearDown() override {
    users_fixture::exec(fmt::format("DROP TRIGGER IF EXISTS {0} ON storage_usage", name_));
    users_fixture::exec(fmt::format("DROP FUNCTION IF EXISTS {0}()", name_));
    s3_fixture::server()->export_settings();
    storage::s3::set_default_deadline(30s);
    storage::quota::set_liveness_periods(storage::quota::kMarkAliveEvery, storage::quota::kProcessGoneAfter);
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

class Interleavings;

struct Interleaving {
  const char* what;
  // A change through the commands, with the recount's listing held: it takes the listing
  // (before the change, or midway through it).
  std::function<void(Interleavings&, HeldListing&)> change;
  bool other_process;  // the recount on a pool of its own
};

void PrintTo(const Interleaving& i, std::ostream* os) { *os << i.what; }

class Interleavings : public Recount, public ::testing::WithParamInterface<Interleaving> {
 public:
  void upload_now(const std::string& path, std::string_view content) { upload(path, content); }
  storage_fixture::Json call_now(std::string_view command, std::string_view args) { return ok(command, args); }
  // The move from a to z with its DELETE held until the listing was taken, so that the listing
  // sees the file at both paths.
  void move_taking_the_listing_midway(HeldListing& held) {
    HeldDelete store;
    ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);
    auto moving = std::async(std::launch::async, [&] {
      return d.call("storage_move", R"({"oldPath":"/uploads/a.txt","newPath":"/uploads/z.txt"})");
    });
    store.wait_held();
    held.take();
    store.release();
    auto moved = moving.get();
    EXPECT_TRUE(moved.ok) << moved.body;
    s3_fixture::server()->export_settings();
  }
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
  GetParam().change(static_cast<Interleavings&>(*this), held);
  held.take();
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
    {"an upload",
     [](Interleavings& t, HeldListing& held) {
       held.take();
       t.upload_now("/uploads/c.txt", "0123456789");
     },
     false},
    {"a folder delete",
     [](Interleavings& t, HeldListing& held) {
       held.take();
       t.call_now("storage_delete", R"({"path":"/uploads/many"})");
     },
     false},
    {"a move", [](Interleavings& t, HeldListing& held) { t.move_taking_the_listing_midway(held); }, false},
    {"an upload, the recount in another process",
     [](Interleavings& t, HeldListing& held) {
       held.take();
       t.upload_now("/uploads/c.txt", "0123456789");
     },
     true},
};
INSTANTIATE_TEST_SUITE_P(Changes, Interleavings, ::testing::ValuesIn(kInterleavings),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Run as a child process by the test below (skipped otherwise): begins a change of the
// tenant's area, says READY and holds its upload on a store that never answers.
TEST(HeldChangeChild, HoldsAnUploadUntilKilled) {
  const char* url = std::getenv("KV_HELD_CHANGE_DB");
  const char* tenant = std::getenv("KV_HELD_CHANGE_TENANT");
  if (!url || !tenant) GTEST_SKIP() << "runs only as the child of AChangeOfAKilledProcessEndsWithinFiveMinutes";
  auto db = db::app_db::init_app_database(url);
  ASSERT_TRUE(db) << db.error().text();
  ScriptedStore silent([](const test_support::ScriptedRequest&) -> std::optional<std::string> { return std::nullopt; });
  storage::s3::set_default_deadline(10min);
  storage::providers::HostedStorageProvider p(S3Server::kBucket, std::string("tenants/") + tenant,
                                              client_of(silent.endpoint()));
  auto change = storage::quota::begin_change(*db->pool, tenant);
  ASSERT_TRUE(change) << change.error().user_message();
  fmt::print("READY held\n");
  std::fflush(stdout);
  (void)p.upload_file("/uploads/held.bin", std::vector<std::uint8_t>(5'000'000, 'h'), "application/octet-stream");
}

// A process killed during an upload while the tenant keeps uploading from another one: within
// five minutes a stale status read brings the figures to what the store holds.
TEST_F(Recount, AChangeOfAKilledProcessEndsWithinFiveMinutes) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  const std::string log = ::testing::TempDir() + "held_change_" + std::to_string(::getpid()) + ".log";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int child = test_support::spawn({self, "--gtest_filter=HeldChangeChild.HoldsAnUploadUntilKilled"},
                                        {"KV_HELD_CHANGE_DB=" + users_fixture::shared_db().url,
                                         "KV_HELD_CHANGE_TENANT=" + tenant},
                                        log);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(test_support::wait_until_ready(child, log, 600)) << test_support::read_text_file(log);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ::waitpid(child, nullptr, 0);
  make_stale();

  const auto killed_at = std::chrono::steady_clock::now();
  auto last_upload = killed_at;
  int uploads = 0;
  while (std::chrono::steady_clock::now() - killed_at < 5min) {
    if (std::chrono::steady_clock::now() - last_upload >= 20s) {
      upload(fmt::format("/uploads/later/f{}.txt", ++uploads), "0123456789");
      last_upload = std::chrono::steady_clock::now();
    }
    ok("storage_get_status", "{}");
    if (counted(tenant) == stored(tenant) && !owed()) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(counted(tenant), stored(tenant));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 5min);
  EXPECT_GT(uploads, 0);  // the tenant was active all the while
}

// A change of a live process holds recounts off for as long as it lasts, here many times the
// periods after which a process that stopped marking itself alive is taken as gone.
TEST_F(Recount, ALiveChangeHoldsRecountsOffHoweverLongItLasts) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  storage::quota::set_liveness_periods(100ms, 1s);
  std::mutex m;
  std::condition_variable cv;
  bool put = false, released = false;
  ScriptedStore holding([&](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method != "PUT") return ScriptedStore::reply(404, "");
    std::unique_lock lock(m);
    put = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return released; });
    return ScriptedStore::reply(200, "");
  });
  ::setenv("SPACES_ENDPOINT", holding.endpoint().c_str(), 1);
  auto uploading = std::async(std::launch::async, [&] {
    return d.call("storage_upload_file", R"({"path":"/uploads/b.txt","data":[1,2,3],"contentType":"text/plain"})");
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return put; })) << "the upload never reached the store";
  }
  s3_fixture::server()->export_settings();
  make_stale();
  const auto stamp = calculated_at();
  for (int i = 0; i < 25; ++i) {
    ok("storage_get_status", "{}");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(calculated_at(), stamp);
  EXPECT_EQ(counted(tenant), (Figures{29600, 296}));
  // No connection waits in a transaction on the store meanwhile.
  EXPECT_EQ(users_fixture::value("SELECT count(*)::text FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'"),
            "0");
  {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  EXPECT_TRUE(uploading.get().ok);
  ok("storage_get_status", "{}");
  expect_recounted_to_stored();
}

// A process cut off from the database while its upload is under way: another process takes it
// as gone and recounts with the file already stored. When the link relays again, the cut-off
// process adds nothing, owes a recount, and the figures stay what the store holds.
TEST_F(Recount, AChangeTakenAsGoneWhileCutOffAddsNothingAndIsRecounted) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  for (int i = 0; i < 3; ++i) upload(fmt::format("/uploads/f{}.txt", i), std::string(200, 'f'));
  storage::quota::set_liveness_periods(100ms, 1s);
  const std::string url = users_fixture::shared_db().url;
  PausableRelay link(port_of(url));
  ASSERT_GT(link.port(), 0);
  // The store passes everything on; the link is cut once the upload's object is stored.
  std::atomic<bool> stored_b{false};
  ScriptedStore store([&](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    std::string answer = storage_fixture::forward_to_store(r);
    if (r.method == "PUT" && r.target.find("b.txt") != std::string::npos) {
      link.pause();
      stored_b = true;
    }
    return answer;
  });
  ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);
  // The cut-off process: a pool of its own, through the link, and its own commands.
  auto opened = db::app_db::init_app_database(with_port(url, link.port()));
  ASSERT_TRUE(opened) << opened.error().text();
  auto state = std::make_shared<AppState>();
  state->app_db = std::move(*opened);
  shell::App cut_app{4};
  cut_app.manage(state);
  shell::Dispatcher cut{cut_app};
  commands::register_storage_commands(cut);

  auto uploading = std::async(std::launch::async, [&] {
    return cut.call("storage_upload_file", R"({"path":"/uploads/b.txt","data":[1,2,3,4,5],"contentType":"text/plain"})");
  });
  // However the test ends, the link relays again before the upload is waited for.
  struct Resume {
    PausableRelay& link;
    ~Resume() { link.resume(); }
  } resume{link};
  for (int i = 0; i < 2000 && !stored_b; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stored_b) << "the upload never reached the store";
  const auto params = db::pg::Params().add(tenant);
  auto changes = [&] {
    return users_fixture::value("SELECT count(*)::text FROM storage_changes WHERE tenant_id = $1", params);
  };
  // It marks itself alive no more: past the period, a status read here takes it as gone.
  for (int i = 0; i < 1000; ++i) {
    if (users_fixture::value("SELECT count(*)::text FROM storage_changes c JOIN storage_processes p ON "
                             "p.id = c.process_id WHERE c.tenant_id = $1 AND p.alive_at < now() - interval '2 s'",
                             params) == "1")
      break;
    std::this_thread::sleep_for(10ms);
  }
  ok("storage_get_status", "{}");
  for (int i = 0; i < 1000 && (changes() != "0" || counted(tenant) != stored(tenant)); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(changes(), "0");
  EXPECT_EQ(stored(tenant), (Figures{705, 5}));
  EXPECT_EQ(counted(tenant), stored(tenant));

  link.resume();
  auto done = uploading.get();
  EXPECT_TRUE(done.ok) << done.body;
  ok("storage_get_status", "{}");
  for (int i = 0; i < 1000 && owed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(owed());
  EXPECT_EQ(counted(tenant), stored(tenant));
}

// An older build's process counts its change under way in the usage row and stamps it; one
// killed after its file was stored leaves the file uncounted. Its mark holds recounts off
// while it is fresh; once it is older than that build's period, a status read recounts.
TEST_F(Recount, AnOlderBuildsMarkHoldsRecountsOffAndIsRecountedOnceItsProcessIsGone) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  const auto params = db::pg::Params().add(tenant);
  users_fixture::exec("UPDATE storage_usage SET change_number = change_number + 1, "
                      "changes_in_flight = changes_in_flight + 1, change_seen_at = now() WHERE tenant_id = $1",
                      params);
  ASSERT_TRUE(s3_fixture::provider(tenant)->upload_file("/uploads/old.bin", std::vector<std::uint8_t>(300, 'o'),
                                                         "application/octet-stream"));
  ASSERT_EQ(stored(tenant), (Figures{400, 2}));

  // Fresh: even a stale count is left alone.
  make_stale();
  const auto stamp = calculated_at();
  for (int i = 0; i < 10; ++i) {
    ok("storage_get_status", "{}");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(calculated_at(), stamp);
  EXPECT_EQ(counted(tenant), (Figures{29600, 296}));

  // Its process gone past the period, with a count of today that misses the file.
  users_fixture::exec(
      "UPDATE storage_usage SET used_bytes = 100, file_count = 1, last_calculated_at = $2, "
      "change_seen_at = now() - interval '16 minutes' WHERE tenant_id = $1",
      db::pg::Params().add(tenant).add(core::now_rfc3339()));
  ok("storage_get_status", "{}");
  expect_recounted_to_stored();
  for (int i = 0; i < 500 && owed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(owed());
  EXPECT_EQ(users_fixture::value("SELECT changes_in_flight::text FROM storage_usage WHERE tenant_id = $1", params),
            "0");
}

// A recount that writes removes the tenant's changes whose process is gone, and processes gone
// for a day; another tenant's changes and a live process stay.
TEST_F(Recount, AWritingRecountRemovesTheDeadChangesItOutlived) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  const auto other = users_fixture::add_tenant();
  const std::string tag = std::to_string(::getpid()) + "-" + tenant;
  users_fixture::exec(
      "INSERT INTO storage_processes (id, alive_at) VALUES ('gone-' || $1, now() - interval '10 minutes'), "
      "('day-gone-' || $1, now() - interval '2 days'), ('alive-' || $1, now())",
      db::pg::Params().add(tag));
  users_fixture::exec(
      "INSERT INTO storage_changes (id, tenant_id, process_id, begun_at) VALUES "
      "('c1-' || $1, $2, 'gone-' || $1, now()), ('c2-' || $1, $2, 'day-gone-' || $1, now()), "
      "('c3-' || $1, $3, 'gone-' || $1, now()), ('c4-' || $1, $3, 'alive-' || $1, now())",
      db::pg::Params().add(tag).add(tenant).add(other));

  auto r = storage::quota::recount(users_fixture::pool(), tenant, *s3_fixture::provider(tenant));
  ASSERT_TRUE(r) << r.error().user_message();
  EXPECT_EQ(counted(tenant), stored(tenant));
  EXPECT_EQ(users_fixture::value("SELECT coalesce(string_agg(left(id, 2), ',' ORDER BY id), '') FROM storage_changes "
                                 "WHERE tenant_id IN ($1, $2)",
                                 db::pg::Params().add(tenant).add(other)),
            "c3,c4");
  EXPECT_EQ(users_fixture::value("SELECT string_agg(id, ',' ORDER BY id) FROM storage_processes WHERE id LIKE '%' || $1",
                                 db::pg::Params().add(tag)),
            "alive-" + tag + ",gone-" + tag);
}

// A change whose end the database refused is ended by a later status read of its tenant;
// while that statement waits on the database, another tenant's status read goes on.
TEST_F(Recount, AnEndWaitingOnTheDatabaseHoldsUpNoOtherTenant) {
  enable();
  const auto other = users_fixture::add_tenant();
  auto& pool = users_fixture::pool();
  ASSERT_TRUE(db::app_db::storage::create_default_storage_settings(pool, other));
  {
    auto change = storage::quota::begin_change(pool, tenant);
    ASSERT_TRUE(change) << change.error().user_message();
    users_fixture::exec(fmt::format(
        "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$", name_));
    users_fixture::exec(fmt::format("CREATE TRIGGER {0} BEFORE UPDATE ON storage_usage FOR EACH ROW WHEN "
                                    "(NEW.tenant_id = '{1}') EXECUTE FUNCTION {0}()",
                                    name_, tenant));
  }  // its end is refused
  users_fixture::exec(fmt::format("DROP TRIGGER {0} ON storage_usage", name_));
  PGconn* holder = PQconnectdb(users_fixture::shared_db().url.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, fmt::format("SELECT 1 FROM storage_usage WHERE tenant_id = '{}' FOR UPDATE", tenant).c_str()));

  const auto shared = users_fixture::shared_db().app.pool;
  const storage::quota::Post none = [](std::function<void()>) { return false; };
  auto status_read = [&](const std::string& id) {
    auto settings = db::app_db::storage::get_storage_settings(pool, id);
    auto usage = db::app_db::storage::get_or_create_storage_usage(pool, id);
    EXPECT_TRUE(settings && *settings && usage);
    if (settings && *settings && usage) storage::quota::recount_in_background_if_due(shared, **settings, *usage, none);
  };
  auto first = std::async(std::launch::async, [&] { status_read(tenant); });
  for (int i = 0; i < 1000; ++i) {
    if (users_fixture::value("SELECT count(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                             "query LIKE '%recount_owed OR%'") != "0")
      break;
    std::this_thread::sleep_for(10ms);
  }
  auto second = std::async(std::launch::async, [&] { status_read(other); });
  EXPECT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // the end still waits
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  first.get();
  second.get();
  // Ended, owing the recount.
  EXPECT_EQ(users_fixture::value("SELECT count(*)::text FROM storage_changes WHERE tenant_id = $1",
                                 db::pg::Params().add(tenant)),
            "0");
  EXPECT_TRUE(owed());
}

TEST_F(Recount, AnOlderListingThatFinishesLastWritesNothing) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  auto opened = db::app_db::init_app_database(users_fixture::shared_db().url);
  ASSERT_TRUE(opened) << opened.error().text();
  HeldListing held(tenant);
  const auto older = held.provider();
  auto first = std::async(std::launch::async, [&] { return storage::quota::recount(*opened->pool, tenant, older); });
  held.wait_asked();
  held.take();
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
