/*
 * Starts helper programs for tests, waits until they are ready, and supplies what they need:
 * ports, certificates and the path of the built application. A caller typically takes a port from
 * unused_port(), passes it to spawn() in the environment, and hands the pid and log to
 * wait_until_ready(), which looks for the ready line in that log. The log file is thus the channel
 * between child and test. run() builds on spawn() for commands that end by themselves, such as the
 * openssl calls.
 */
#include "support/process.h"

#include <algorithm>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace test_support {

int spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  // A variable of extra_env replaces the inherited one of the same name.
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                [&](const std::string& x) { return name_of(x) == name_of(*e); });
    if (!replaced) env_store.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  // Pointers are taken once env_store is complete, because a later push_back could move the
  // strings they point to.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The order counts: stdout is opened on the log first, then stderr becomes a copy of it.
  // O_APPEND keeps what earlier runs wrote, so several commands can share one log.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool run(const std::vector<std::string>& args, const std::string& log) {
  int pid = spawn(args, {}, log);
  if (pid <= 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// After false the child is already reaped, so the caller must not signal or wait for that pid
// again. The whole log is searched, so it must not hold a READY line from an earlier process.
bool wait_until_ready(int pid, const std::string& log, int polls) {
  if (pid <= 0) {
    std::fprintf(stderr, "a test peer could not be started (log %s)\n", log.c_str());
    return false;
  }
  for (int i = 0; i < polls; ++i) {
    if (read_text_file(log).find("READY ") != std::string::npos) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "test peer %d ended before it was ready; its log: %s\n", pid, log.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "test peer %d was not ready within %d ms; stopped; its log: %s\n", pid, polls * 50, log.c_str());
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

namespace {

// Whether the loopback port can be bound; with `reuse` (SO_REUSEADDR) a connection ending on it
// does not count, without it a connection in any state does.
bool bindable(int port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int yes = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// sin_port stays 0, so the kernel chooses the port; getsockname() then tells which. Returns 0 when
// that fails.
int kernel_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

// Outside the range the kernel takes local ports of outgoing connections from, so that no
// connection made before the port is listened on can take it; none handed out twice here.
int unused_port() {
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  int from = 10000, to = low - 1;
  // With low at 32768 the ports 10000 to 32767 are used. With low at 1024 nothing is left below
  // it, so the ports above high are tried; if fewer than about 2000 remain there too, the loop is
  // skipped and the kernel picks.
  if (to - from < 2000) from = high + 1, to = 65535;
  static std::mutex m;
  static std::mt19937 rng{std::random_device{}()};
  // Remembers ports handed out whose server may not listen yet, as bindable() would still find
  // them free. The mutex guards this set and the generator.
  static std::set<int> given;
  std::lock_guard lock(m);
  for (int attempt = 0; attempt < 500 && to - from >= 2000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(from, to)(rng);
    if (given.contains(port) || !bindable(port, false)) continue;
    given.insert(port);
    return port;
  }
  return kernel_port();
}

// Unlike unused_port(), it allows address reuse, so old connections still closing after a server
// has stopped do not make its port look taken.
bool port_free(int port) { return bindable(port, true); }

std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

kv::Result<TestCertificates> make_test_certificates(const std::string& dir) {
  const std::string& d = dir;
  const std::string log = d + "/openssl.log";
  TestCertificates out{d + "/ca.pem", d + "/server.pem", d + "/server.key"};
  {
    std::ofstream ext(d + "/ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  }
  // Three steps, each using files of the one before: a self-signed CA, a server key with its
  // request, and the request signed by the CA. && stops at the first failure, whose output is then
  // in the log.
  bool made = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                   out.ca, "-days", "1", "-subj", "/CN=Kestrelvane Test CA"},
                  log) &&
              run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", out.key, "-out", d + "/server.csr",
                   "-subj", "/CN=127.0.0.1"},
                  log) &&
              run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", out.ca, "-CAkey", d + "/ca.key",
                   "-CAcreateserial", "-out", out.cert, "-days", "1", "-extfile", d + "/ext.cnf"},
                  log);
  if (!made) return kv::fail("openssl could not make the test certificates: " + read_text_file(log));
  return out;
}

kv::Result<std::string> built_executable() {
  const char* dir = std::getenv("KV_TEST_BINARY_DIR");
  if (!dir || !*dir)
    return kv::fail("KV_TEST_BINARY_DIR is not set: run the tests through ctest, or set it to the build directory");
  std::string path = std::string(dir) + "/kestrelvane-browser";
  if (::access(path.c_str(), X_OK) != 0)
    return kv::fail(path + " is not an executable file: build the kestrelvane-browser target, or set "
                           "KV_TEST_BINARY_DIR to the build directory that holds it");
  return path;
}

}  // namespace test_support
