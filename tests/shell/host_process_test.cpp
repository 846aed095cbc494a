// The loopback host of the real executable under the attacks a local process could make:
// slow and huge request heads without the token, oversized, chunked and compressed bodies
// with it, and idle connections held open. An authenticated call keeps answering promptly
// and memory stays bounded.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/host_client.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace {

// A raw loopback connection; every call is bounded in time.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~Raw() { close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // False once the peer no longer takes data.
  bool send(std::string_view data) {
    while (!data.empty() && fd_ >= 0) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }
  // True while the peer has neither answered nor closed (checked without waiting).
  bool peer_silent() {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) == 0;
  }
  // Whatever arrives within `wait` (until the peer closes).
  std::string receive(std::chrono::milliseconds wait) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos && out.starts_with("HTTP/")) break;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

int status_of(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(response.c_str() + 9);
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

class HostProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = std::filesystem::temp_directory_path() / ("kv-hostproc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    port = test_support::unused_port();
    log = (home / "app.log").string();
    // Started under a path of its own, so that no other test stopping "its" executable by
    // name can end this one.
    const auto binary = test_support::built_executable();
    if (!binary) {
      missing = binary.error().text;
      return;
    }
    const auto exe = home / "kestrelvane-browser";
    std::filesystem::remove(exe);
    std::filesystem::create_symlink(std::filesystem::absolute(*binary), exe);
    // No database is needed: the host serves and get_backend_status answers either way.
    std::string dead = "postgresql://kv@127.0.0.1:" + std::to_string(test_support::unused_port()) + "/kv";
    pid = test_support::spawn({exe.string(), "--serve"},
                              {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "KESTRELVANE_PORT=" + std::to_string(port), "KESTRELVANE_HOST_TOKEN=tok",
                               "APP_DATABASE_URL=" + dead, "LEADS_DATABASE_URL=" + dead},
                              log);
    for (int i = 0; i < 200 && test_support::read_text_file(log).find("is serving on") == std::string::npos; ++i) {
      if (!host_report().empty()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  static void TearDownTestSuite() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(home);
  }

  void SetUp() override {
    ASSERT_EQ(missing, "");
    ASSERT_GT(pid, 0) << "the host did not start or has ended: " << test_support::read_text_file(log);
    ASSERT_EQ(host_report(), "");
    ASSERT_NE(test_support::read_text_file(log).find("is serving on"), std::string::npos) << test_support::read_text_file(log);
  }

  // The status of an authenticated call on a new connection (0: no answer).
  static int call_status() { return test_support::HostClient(port, "tok").call("get_backend_status").status; }

  // Empty while the host runs; else how it ended, and its log.
  static std::string host_report() {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return "";
    std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "exit code " + std::to_string(WEXITSTATUS(status));
    pid = -1;
    return "\nthe host process ended (" + how + "); its log:\n" + test_support::read_text_file(log);
  }

  static std::string head(std::string_view method, std::string_view path, std::string_view extra) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + std::string(extra);
  }

  static inline std::filesystem::path home;
  static inline std::string missing;  // why there is no executable to start
  static inline std::string log;
  static inline int port = 0;
  static inline int pid = -1;
};

// The host answers an authenticated call while 64 connections without the token hold their
// heads open (a host that waits for them to time out would have dropped them first) and eight
// more pour out 40 MB of header lines each; its memory stays bounded.
TEST_F(HostProcess, SlowAndHugeHeadsWithoutTheTokenNeitherStallNorBloatTheHost) {
  ASSERT_EQ(call_status(), 200) << host_report();
  const long before = rss_kib(pid);

  // 64 connections that each trickle one header line at a time and never end their heads.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(slow.back()->send(head("GET", "/", "X-Slow-0: x\r\n"))) << "slow connection " << i << host_report();
  }
  // Eight connections that each pour out 40 MB of header lines; the threads end with them.
  std::atomic<int> pouring{0};
  std::vector<std::jthread> huge;
  for (int i = 0; i < 8; ++i)
    huge.emplace_back([&](std::stop_token stop) {
      Raw c(port);
      c.send(head("GET", "/", ""));
      const std::string lines = [] {
        std::string s;
        while (s.size() < 1024 * 1024) s += "X-Filler: " + std::string(100, 'a') + "\r\n";
        return s;
      }();
      for (int mb = 0; mb < 40 && !stop.stop_requested(); ++mb) {
        const bool taken = c.send(lines);
        if (mb == 0) ++pouring;
        if (!taken) break;
      }
    });
  // The calls start once every pouring connection is under way (or already cut off).
  for (int i = 0; i < 400 && pouring < 8; ++i) std::this_thread::sleep_for(10ms);

  for (int i = 0; i < 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call_status(), 200) << "call " << i << " under attack" << host_report();
    std::cout << "[ info     ] call " << i << " under attack: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    for (auto& c : slow) c->send("X-Slow-" + std::to_string(i + 1) + ": x\r\n");
  }
  // No slow connection was answered or let go to make room for the calls.
  int dropped = 0;
  for (auto& c : slow) dropped += c->peer_silent() ? 0 : 1;
  EXPECT_EQ(dropped, 0) << "slow connections ended by the host within their head deadline";

  huge.clear();  // joins
  EXPECT_EQ(call_status(), 200) << host_report();
  {
    // A head just over the limit, then silence: the refusal comes back.
    Raw c(port);
    EXPECT_TRUE(c.send(head("GET", "/", "X-Big: " + std::string(40 * 1024, 'b') + "\r\n"))) << host_report();
    EXPECT_EQ(status_of(c.receive(5s)), 431);
  }
  slow.clear();
  const long after = rss_kib(pid);
  EXPECT_LT(after - before, 64 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
}

// With few descriptors (400) the host holds fewer connections than its cap of 4096, so
// token-less connections that would use them all up are pushed out for an authenticated call
// instead of leaving it waiting in the listen queue until their heads time out.
TEST(HostProcessLimits, AFewDescriptorsStillLetAnAuthenticatedCallIn) {
  const auto home = std::filesystem::temp_directory_path() / ("kv-hostfds-" + std::to_string(::getpid()));
  const auto binary = test_support::built_executable();
  ASSERT_TRUE(binary) << binary.error().text;
  std::filesystem::create_directories(home);
  const auto exe = home / "kestrelvane-browser";
  std::filesystem::remove(exe);
  std::filesystem::create_symlink(std::filesystem::absolute(*binary), exe);
  const int own_port = test_support::unused_port();
  const std::string log = (home / "app.log").string();
  const std::string dead = "postgresql://kv@127.0.0.1:" + std::to_string(test_support::unused_port()) + "/kv";
  const int child = test_support::spawn(
      {"prlimit", "--nofile=400:400", exe.string(), "--serve"},
      {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "KESTRELVANE_PORT=" + std::to_string(own_port),
       "KESTRELVANE_HOST_TOKEN=tok", "APP_DATABASE_URL=" + dead, "LEADS_DATABASE_URL=" + dead},
      log);
  struct Ender {
    int pid;
    std::filesystem::path home;
    ~Ender() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
      std::filesystem::remove_all(home);
    }
  } ender{child, home};
  ASSERT_GT(child, 0);
  for (int i = 0; i < 200 && test_support::read_text_file(log).find("is serving on") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(test_support::read_text_file(log).find("is serving on"), std::string::npos) << test_support::read_text_file(log);

  // More token-less connections than the host has descriptors, each with a head under way.
  std::vector<std::unique_ptr<Raw>> quiet;
  for (int i = 0; i < 450; ++i) {
    quiet.push_back(std::make_unique<Raw>(own_port));
    quiet.back()->send("GET / HTTP/1.1\r\n");
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test_support::HostClient(own_port, "tok").call("get_backend_status").status, 200);
  // A host that has to wait for a head deadline (10 s) to free a descriptor answers only after
  // it; one that makes room answers at once. Half the deadline tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the call waited for the head deadline";
}

TEST_F(HostProcess, BodiesAreBoundedAfterDecodingAndCompressionIsRefused) {
  const std::string token = "Authorization: Bearer tok\r\n";
  struct Case {
    std::string label, request;
    int status;
  } cases[] = {
      {"declared too large", head("POST", "/ipc/get_backend_status", token + "Content-Length: 300000000\r\n\r\n"), 413},
      {"gzip", head("POST", "/ipc/get_backend_status",
                    token + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\x1f\x8b\x08\x00\x00\r\n"),
       415},
      {"deflate", head("POST", "/ipc/get_backend_status", token + "Content-Encoding: deflate\r\nContent-Length: 2\r\n\r\n{}"),
       415},
      {"chunked within the limit", head("POST", "/ipc/get_backend_status",
                                        token + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"),
       200},
      {"no token, large body", head("POST", "/ipc/get_backend_status", "Content-Length: 300000000\r\n\r\n"), 401},
  };
  for (const auto& c : cases) {
    Raw conn(port);
    ASSERT_TRUE(conn.send(c.request)) << c.label;
    EXPECT_EQ(status_of(conn.receive(5s)), c.status) << c.label;
  }

  // A chunked body that never declares its size is cut off at the limit (256 MiB).
  const long before = rss_kib(pid);
  Raw conn(port);
  ASSERT_TRUE(conn.send(head("POST", "/ipc/get_backend_status", token + "Transfer-Encoding: chunked\r\n\r\n")));
  const std::string chunk = [] {
    std::string data(1024 * 1024, ' ');
    return "100000\r\n" + data + "\r\n";
  }();
  std::string answer;
  // The answer ends the wait; the bound only keeps a host that never answers from hanging the run.
  std::thread reader([&] { answer = conn.receive(600s); });
  for (int mb = 0; mb < 300; ++mb)
    if (!conn.send(chunk)) break;
  reader.join();
  EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 200);
  EXPECT_EQ(call_status(), 200) << host_report();
  // The host lets go of the refused bytes before it answers.
  EXPECT_LT(rss_kib(pid) - before, 128 * 1024) << "the refused body's memory was kept";
}

TEST_F(HostProcess, EveryAnswerForbidsFramingAndCarriesTheSecurityHeaders) {
  for (std::string path : {"/", "/ipc/get_backend_status", "/nope"}) {
    Raw conn(port);
    const std::string method = path.starts_with("/ipc/") ? "POST" : "GET";
    ASSERT_TRUE(conn.send(head(method, path, "Content-Length: 0\r\n\r\n")));
    std::string r = conn.receive(5s);
    for (const char* h : {"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'",
                          "Cross-Origin-Resource-Policy: same-origin", "Referrer-Policy: no-referrer",
                          "X-Content-Type-Options: nosniff", "Cache-Control: no-store"})
      EXPECT_NE(r.find(h), std::string::npos) << path << " lacks " << h << " in\n" << r;
  }
}

}  // namespace
