// Start-up, command round trip and idle memory of the real executable on a local PostgreSQL.
// Prints medians; goals: start-up within 1.5x of opening the two database connections alone,
// get_backend_status under 1 ms and at least 10,000 calls/s with 8 clients, idle RSS < 40 MB;
// 1,000 idle connections held open cost < 50 MB and do not slow the 8 clients.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "bench_util.h"
#include "db/pg/pool.h"
#include "support/pg_server.h"

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

// The list is taken by value, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values, 3 for {1, 2, 3, 4}, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Owns one running server. Destruction sends SIGTERM and blocks until the process has gone, so the
// next server can take the same port and no zombie remains. A pid of -1 means that nothing is
// owned.
struct Child {
  pid_t pid = -1;
  int port = 0;
  Child() = default;
  // The source is left with -1, so only one of the two objects ends the process.
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), port(o.port) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    // The test is essential: kill with a pid of -1 would signal every process this user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Returns as soon as the process is started, not when it answers; callers wait with ready(). The
// list is the server's whole environment, so nothing from the caller's shell affects it.
Child spawn_serve(int port, const std::string& app_url, const std::string& leads_url, const std::string& data) {
  std::vector<std::string> env = {"KESTRELVANE_PORT=" + std::to_string(port), "KESTRELVANE_HOST_TOKEN=bench",
                                  "APP_DATABASE_URL=" + app_url, "LEADS_DATABASE_URL=" + leads_url,
                                  "XDG_DATA_HOME=" + data, "PATH=/usr/bin:/bin"};
  // These pointers refer to the strings in env, which must stay unchanged until the spawn. The
  // null at the end marks where the array stops.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = KV_BINARY;
  char serve[] = "--serve";
  char* argv[] = {bin.data(), serve, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both output streams go to /dev/null, so the server's log neither mixes with the results nor
  // costs terminal time.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  c.port = port;
  // posix_spawn returns its error number instead of setting errno, which is why rc goes to
  // strerror.
  if (int rc = posix_spawn(&c.pid, bin.c_str(), &fa, nullptr, argv, envp.data()); rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", bin.c_str(), std::strerror(rc));
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

constexpr auto kReadyBound = std::chrono::seconds(20);

// The bearer value must equal the KESTRELVANE_HOST_TOKEN given at start. The quotes are part of
// the search, so "not ready" does not match. Besides polling for start-up, this is the unit of
// work in the round-trip and throughput runs.
bool ready(httplib::Client& cli) {
  auto r = cli.Post("/ipc/get_backend_status", {{"Authorization", "Bearer bench"}}, "{}", "application/json");
  return r && r->status == 200 && r->body.find("\"ready\"") != std::string::npos;
}

// The kernel's line looks like "VmRSS: 12345 kB"; stol skips the blanks and stops at the unit,
// giving 12345. The result is -1 if the process has gone or the line is absent.
long rss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main() {
  auto& pg = test_support::PgServer::get();
  if (!pg.available()) {
    std::fprintf(stderr, "no PostgreSQL: %s\n", pg.start_error().c_str());
    return 1;
  }
  std::string app_url = pg.create_database("bench_app");
  std::string leads_url = pg.create_database("bench_leads");
  std::string data = fmt::format("/tmp/kv-bench-{}", ::getpid());
  // The port falls between 20000 and 39999; pid 45678 gives 25678. All servers below share it, so
  // only one may run at a time.
  const int port = 20000 + ::getpid() % 20000;

  // Baseline: the two connections alone, opened concurrently.
  std::vector<double> connect_ms;
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    // The async policy forces a thread for each opening; the default policy could run them one
    // after the other.
    auto a = std::async(std::launch::async, [&] { return db::pg::Pool::open(app_url); });
    auto b = std::async(std::launch::async, [&] { return db::pg::Pool::open(leads_url); });
    bool ok = a.get() && b.get();
    // A failed round adds no sample, so it cannot pull the baseline down.
    if (ok) connect_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  // One start with its milestone lines timed, to show where start-up spends its time.
  {
    // Standard error joins the pipe so that all log lines can be timed, and timeout ends the
    // server after 5 s. This start also leaves the schema in both databases, so the starts timed
    // next find it in place.
    std::string cmd = fmt::format("KESTRELVANE_PORT={} KESTRELVANE_HOST_TOKEN=bench APP_DATABASE_URL='{}' LEADS_DATABASE_URL='{}' "
                                  "XDG_DATA_HOME='{}' timeout 5 {} --serve 2>&1", port, app_url, leads_url, data, KV_BINARY);
    auto t0 = Clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[4096];
    while (p && std::fgets(line, sizeof line, p)) {
      std::string l(line);
      // The line with the token is replaced before printing. The others keep the newline from
      // fgets, so the replacement carries its own.
      if (l.find("token=") != std::string::npos) l = "serving\n";
      fmt::print("  +{:6.1f} ms  {}", std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), l);
      if (l.find("Backend initialization complete") != std::string::npos) break;
    }
    if (p) ::pclose(p);
  }

  std::vector<double> start_ms;
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    // The child is destroyed at the end of each round, after the time is recorded, so shutdown is
    // not counted but is complete before the next start.
    Child c = spawn_serve(port, app_url, leads_url, data);
    httplib::Client cli("127.0.0.1", port);
    // Zero seconds plus 200,000 microseconds: a connection attempt gives up after 200 ms and can
    // be tried again.
    cli.set_connection_timeout(0, 200'000);
    bench::wait_for_peer("kestrelvane-browser --serve", c.pid, kReadyBound, [&] { return ready(cli); });
    start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double base = median(connect_ms), start = median(start_ms);
  fmt::print("start-up to ready on migrated databases: median {:.1f} ms; two connections alone: median {:.1f} ms; "
             "ratio {:.2f} (goal <= 1.5)\n",
             start, base, base > 0 ? start / base : 0);

  // A first start, which also creates the schema of two fresh databases.
  std::vector<double> first_ms;
  // Each round needs its own two databases, because a start on used ones would find the schema
  // already there.
  for (int i = 0; i < 3; ++i) {
    auto fresh_app = pg.create_database(fmt::format("bench_first_app_{}", i));
    auto fresh_leads = pg.create_database(fmt::format("bench_first_leads_{}", i));
    auto t0 = Clock::now();
    Child c = spawn_serve(port, fresh_app, fresh_leads, data);
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(0, 200'000);
    bench::wait_for_peer("kestrelvane-browser --serve", c.pid, kReadyBound, [&] { return ready(cli); });
    first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  fmt::print("first start to ready (schema of fresh databases): median {:.1f} ms\n", median(first_ms));

  // This server runs through all the remaining measurements and is stopped by its destructor when
  // main returns.
  Child c = spawn_serve(port, app_url, leads_url, data);
  httplib::Client cli("127.0.0.1", port);
  // One connection is reused, so the round trips leave out the TCP handshake. Without TCP_NODELAY,
  // small writes could be held back waiting for an acknowledgement.
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  bench::wait_for_peer("kestrelvane-browser --serve", c.pid, kReadyBound, [&] { return ready(cli); });

  std::vector<double> rt_us;
  for (int i = 0; i < 5000; ++i) {
    auto t0 = Clock::now();
    ready(cli);
    rt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  fmt::print("get_backend_status round trip: median {:.0f} us (goal < 1000 us)\n", median(rt_us));

  const int clients = 8;
  // Each client sends a fixed number of calls, so 8 clients with 5000 each make 40,000, and 4 s
  // would mean 10,000 calls/s. Failed calls count in the rate too, so the failures are returned
  // with it.
  auto throughput = [&](int per_client) {
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
      threads.emplace_back([&] {
        // Each thread has its own client and connection, so the calls really overlap.
        httplib::Client own("127.0.0.1", port);
        own.set_keep_alive(true);
        own.set_tcp_nodelay(true);
        for (int i = 0; i < per_client; ++i)
          if (!ready(own)) ++failures;
      });
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return std::pair{clients * per_client / secs, failures.load()};
  };
  auto [calls, failed] = throughput(5000);
  fmt::print("throughput with {} clients: {:.0f} calls/s, {} failed (goal >= 10000 calls/s)\n", clients, calls, failed);

  // The pause lets the server settle after the load; the figure read next is also the baseline for
  // the held connections.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long idle_kb = rss_kb(c.pid);
  fmt::print("idle --serve resident memory: {:.1f} MB (goal < 40 MB)\n", idle_kb / 1024.0);

  // 1,000 connections held open within the host's head deadline: half send nothing, half the
  // first line of a head that never ends.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // A thousand sockets come close to a common soft limit of 1024, so it is raised to the hard
    // limit. The server is already running and keeps its own limit.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only connected sockets are kept, so the size of idle shows how many were really held.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      idle.push_back(fd);
      // Odd rounds send the 16 bytes of the request line but no blank line, so the head stays
      // open. MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE.
      if (i % 2) (void)::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  // Gives the server time to accept what is still queued before its memory and descriptors are
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long held_kb = rss_kb(c.pid);
  std::size_t host_sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", c.pid))) {
    std::error_code ec;
    // Socket descriptors link to text such as "socket:[1234]". One that closes during the listing
    // gives an empty path and is not counted. The total also includes the server's other sockets,
    // such as its listener.
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++host_sockets;
  }
  // Fewer calls than before, 24,000 in all, but the comparison is between rates.
  auto [held_calls, held_failed] = throughput(3000);
  fmt::print("{} idle connections held ({} sockets open in the host): +{:.1f} MB resident (goal < 50 MB); throughput "
             "beside them {:.0f} calls/s, {} failed (goal: no slower than {:.0f})\n",
             idle.size(), host_sockets, (held_kb - idle_kb) / 1024.0, held_calls, held_failed, calls);
  for (int fd : idle) ::close(fd);
  std::filesystem::remove_all(data);
  return 0;
}
