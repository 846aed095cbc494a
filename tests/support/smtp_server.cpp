#include "support/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

const std::filesystem::path kProgramDir = std::filesystem::path(__FILE__).parent_path() / "smtp";

int spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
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

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test CA and one server certificate for 127.0.0.1/localhost, made once per process and
// removed at exit.
struct TestCa {
  std::string dir, ca, cert, key, error;
};

const TestCa& test_ca() {
  static TestCa ca = [] {
    TestCa out;
    char tmpl[] = "/tmp/kv-smtp-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      out.error = "cannot make a temporary directory";
      return out;
    }
    out.dir = tmpl;
    const std::string d = out.dir, log = d + "/openssl.log";
    out.ca = d + "/ca.pem";
    out.cert = d + "/server.pem";
    out.key = d + "/server.key";
    {
      std::ofstream ext(d + "/ext.cnf");
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    }
    bool made = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                     out.ca, "-days", "1", "-subj", "/CN=Kestrelvane Test CA"},
                    log) &&
                run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", out.key, "-out", d + "/server.csr",
                     "-subj", "/CN=127.0.0.1"},
                    log) &&
                run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", out.ca, "-CAkey", d + "/ca.key",
                     "-CAcreateserial", "-out", out.cert, "-days", "1", "-extfile", d + "/ext.cnf"},
                    log);
    if (!made) out.error = "openssl could not make the test certificates: " + read_file(log);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(test_ca().dir, ec);
    });
    return out;
  }();
  return ca;
}

}  // namespace

int unused_port() {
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

kv::Result<std::string> SmtpServer::ca_file() {
  const TestCa& ca = test_ca();
  if (!ca.error.empty()) return kv::fail(ca.error);
  return ca.ca;
}

kv::Result<std::unique_ptr<SmtpServer>> SmtpServer::start(SmtpOptions options) {
  if (!std::filesystem::exists(kProgramDir / "node_modules"))
    return kv::fail("tests/support/smtp/node_modules is missing: run scripts/setup.sh (npm ci there)");
  const TestCa& ca = test_ca();
  if (!ca.error.empty()) return kv::fail(ca.error);
  std::unique_ptr<SmtpServer> s(new SmtpServer());
  s->options_ = std::move(options);
  char tmpl[] = "/tmp/kv-smtp-XXXXXX";
  if (!::mkdtemp(tmpl)) return kv::fail("cannot make a temporary directory");
  s->dir_ = tmpl;
  std::vector<std::string> env = {"MESSAGES=" + s->dir_ + "/messages.jsonl", "SMTP_USER=" + s->options_.user,
                                   "SMTP_PASS=" + s->options_.password,
                                   std::string("INSECURE_AUTH=") + (s->options_.insecure_auth ? "1" : "0"),
                                   std::string("REFUSE_AUTH=") + (s->options_.refuse_auth ? "1" : "0")};
  if (s->options_.starttls) {
    env.push_back("TLS_CERT=" + ca.cert);
    env.push_back("TLS_KEY=" + ca.key);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = unused_port();
    std::string log = s->dir_ + "/server-" + std::to_string(attempt) + ".log";
    std::vector<std::string> run_env = env;
    run_env.push_back("PORT=" + std::to_string(s->port_));
    s->pid_ = spawn({"node", (kProgramDir / "server.mjs").string()}, run_env, log);
    if (s->pid_ <= 0) return kv::fail("cannot start node");
    for (int i = 0; i < 200; ++i) {
      if (read_file(log).find("READY ") != std::string::npos) return s;
      int status = 0;
      if (waitpid(s->pid_, &status, WNOHANG) == s->pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(s->pid_, SIGKILL);
    waitpid(s->pid_, nullptr, 0);
    s->pid_ = 0;
    if (attempt == 2) return kv::fail("the test SMTP server did not start: " + read_file(log));
  }
  return kv::fail("the test SMTP server did not start");
}

SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 40 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<nlohmann::json> SmtpServer::messages() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(dir_ + "/messages.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace test_support
