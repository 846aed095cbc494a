/*
 * Runs the Node mail server as a child process and reads its results from a file. start() prepares
 * the certificates and a private directory, passes the options as environment variables, and tries
 * up to three ports until the child is ready. The child's MESSAGES file is the only way mail comes
 * back, and messages() reads it afresh on each call. The destructor ends the child before it
 * removes the directory.
 */
#include "support/smtp_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace test_support {
namespace {

// Taken from the path this source was compiled under, so the source tree must still be there when
// the tests run.
const std::filesystem::path kProgramDir = std::filesystem::path(__FILE__).parent_path() / "smtp";

// The test CA and one server certificate for 127.0.0.1/localhost, made once per process and
// removed at exit.
struct TestCa {
  std::string dir, ca, cert, key, error;
};

// The static is initialised by the first caller and kept, a failure included: later calls get the
// same error without another try.
const TestCa& test_ca() {
  static TestCa ca = [] {
    TestCa out;
    // An array, not a literal, because mkdtemp writes the real name over the X's.
    char tmpl[] = "/tmp/kv-smtp-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      out.error = "cannot make a temporary directory";
      return out;
    }
    out.dir = tmpl;
    if (auto made = make_test_certificates(out.dir)) {
      out.ca = made->ca;
      out.cert = made->cert;
      out.key = made->key;
    } else {
      out.error = made.error().text;
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(test_ca().dir, ec);
    });
    return out;
  }();
  return ca;
}

}  // namespace

// Makes the certificates if no server has been started yet, so it can be called before start().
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
  // The constructor is private, so make_unique cannot be used. From here on each failing return
  // runs the destructor, which cleans up what was made so far.
  std::unique_ptr<SmtpServer> s(new SmtpServer());
  s->options_ = std::move(options);
  char tmpl[] = "/tmp/kv-smtp-XXXXXX";
  if (!::mkdtemp(tmpl)) return kv::fail("cannot make a temporary directory");
  s->dir_ = tmpl;
  std::vector<std::string> env = {"MESSAGES=" + s->dir_ + "/messages.jsonl", "SMTP_USER=" + s->options_.user,
                                   "SMTP_PASS=" + s->options_.password,
                                   std::string("INSECURE_AUTH=") + (s->options_.insecure_auth ? "1" : "0"),
                                   std::string("REFUSE_AUTH=") + (s->options_.refuse_auth ? "1" : "0"),
                                   std::string("NO_AUTH=") + (s->options_.no_auth ? "1" : "0")};
  // Sent only for a code other than 0, as JSON so that several lines fit in one variable: code 535
  // with one line "no" gives {"code":535,"lines":["no"]}.
  if (s->options_.refuse_code)
    env.push_back("REFUSE_REPLY=" + nlohmann::json{{"code", s->options_.refuse_code}, {"lines", s->options_.refuse_lines}}.dump());
  if (s->options_.starttls) {
    env.push_back("TLS_CERT=" + ca.cert);
    env.push_back("TLS_KEY=" + ca.key);
  }
  // The port is chosen here but bound later by the child, so another process can take it in
  // between; a new attempt picks another port and writes its own log.
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = unused_port();
    std::string log = s->dir_ + "/server-" + std::to_string(attempt) + ".log";
    // A fresh copy for each attempt, so that only one PORT is ever set.
    std::vector<std::string> run_env = env;
    run_env.push_back("PORT=" + std::to_string(s->port_));
    s->pid_ = spawn({"node", (kProgramDir / "server.mjs").string()}, run_env, log);
    if (s->pid_ <= 0) return kv::fail("cannot start node");
    if (wait_until_ready(s->pid_, log, kPeerReadyPolls)) return s;
    // Keeps the destructor from signalling this attempt's process id.
    s->pid_ = 0;
    // The log is read into the error before the destructor deletes its directory.
    if (attempt == 2) return kv::fail("the test SMTP server did not start: " + read_text_file(log));
  }
  return kv::fail("the test SMTP server did not start");
}

SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Gives the child up to 40 x 50 ms = 2 s to end after SIGTERM.
    for (int i = 0; i < 40 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the loop has already collected the child, waitpid returns -1 here, not 0, and no SIGKILL
    // goes to a process id that may be in use again.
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
  std::istringstream lines(read_text_file(dir_ + "/messages.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // Parsed without exceptions: a line that is not complete JSON, such as one still being
    // written, is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace test_support
