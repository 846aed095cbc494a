// Recounts beside the liveness of the processes whose changes they wait for: a change of a
// killed process, a live change however long it lasts, a process cut off from the database
// while its upload is under way, and a move whose change another process took as ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <vector>

#include "support/process.h"
#include "../recount_fixture.h"

namespace {

using namespace recount_fixture;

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
  // Marks far apart from the bound: a loaded machine's late mark is not taken as the process gone.
  storage::quota::set_liveness_periods(100ms, 4s);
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
    std::this_thread::sleep_for(800ms);
  }
  EXPECT_EQ(calculated_at(), stamp);
  EXPECT_EQ(counted(tenant), (Figures{29600, 296}));
  // No connection waits in a transaction on the store meanwhile.
  EXPECT_EQ(users_fixture::value("SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
                                 "AND state LIKE 'idle in transaction%'"),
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
  StorageProcess cut_off(with_port(url, link.port()));
  ASSERT_EQ(cut_off.error, "");
  shell::Dispatcher& cut = cut_off.d;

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

// A move whose process is taken as gone while its copy stands beside the source: another
// recount counts the file at both paths and removes the change. When the move ends, the
// figures come back to what the store holds.
TEST_F(Recount, AMoveTakenAsGoneWhileItsCopyStoodBesideTheSourceIsRecounted) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  upload("/uploads/b.txt", std::string(50, 'b'));
  // This process marks itself alive no more while the move is under way.
  storage::quota::set_liveness_periods(1h, 1s);
  HeldDelete store;
  ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);
  auto moving = std::async(std::launch::async, [&] {
    return d.call("storage_move", R"({"oldPath":"/uploads/a.txt","newPath":"/uploads/z.txt"})");
  });
  store.wait_held();
  ASSERT_EQ(stored(tenant), (Figures{250, 3}));  // the copy beside the source
  const auto params = db::pg::Params().add(tenant);
  auto changes = [&] {
    return users_fixture::value("SELECT count(*)::text FROM storage_changes WHERE tenant_id = $1", params);
  };
  // Past the period, a status read takes the move as ended and recounts the file twice.
  for (int i = 0; i < 1000 && changes() != "0"; ++i) {
    ok("storage_get_status", "{}");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(changes(), "0");
  for (int i = 0; i < 1000 && counted(tenant) != stored(tenant); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(counted(tenant), (Figures{250, 3}));

  store.release();
  auto moved = moving.get();
  EXPECT_TRUE(moved.ok) << moved.body;
  ASSERT_EQ(stored(tenant), (Figures{150, 2}));
  ok("storage_get_status", "{}");
  expect_recounted_to_stored();
  for (int i = 0; i < 500 && owed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(owed());
  EXPECT_EQ(counted(tenant), stored(tenant));
}

}  // namespace
