/*
 * Runs a Node S3 server as a child process for tests and obtains presigned URLs from a second Node
 * program. start() makes a temporary directory for objects and logs, spawns the server on an
 * unused port and returns once its log shows it ready. The returned object owns process and
 * directory, and its destructor ends the first before it removes the second. sdk_presigned_url()
 * uses no state of a running server.
 */
#include "support/s3_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"

namespace test_support {
namespace {

const std::filesystem::path kProgramDir = std::filesystem::path(__FILE__).parent_path() / "s3";

}  // namespace

kv::Result<std::unique_ptr<S3Server>> S3Server::start() {
  if (!std::filesystem::exists(kProgramDir / "node_modules"))
    return kv::fail("tests/support/s3/node_modules is missing: run scripts/setup.sh (npm ci there)");
  std::unique_ptr<S3Server> s(new S3Server());
  char tmpl[] = "/tmp/kv-s3-XXXXXX";
  if (!::mkdtemp(tmpl)) return kv::fail("cannot make a temporary directory");
  s->dir_ = tmpl;
  // unused_port() reserves nothing, so another process can take the port before node listens on
  // it. Each attempt picks a new port and a new log.
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = unused_port();
    std::string log = s->dir_ + "/server-" + std::to_string(attempt) + ".log";
    s->pid_ = spawn({"node", (kProgramDir / "server.mjs").string()},
                    {"PORT=" + std::to_string(s->port_), "DIR=" + s->dir_ + "/objects", std::string("BUCKET=") + kBucket,
                     // Its continuation tokens use DES, which Node keeps in the legacy provider.
                     "NODE_OPTIONS=--openssl-legacy-provider"},
                    log);
    if (s->pid_ <= 0) return kv::fail("cannot start node");
    if (wait_until_ready(s->pid_, log, kPeerReadyPolls)) return s;
    // wait_until_ready() has reaped the child; a pid left here would make the destructor signal a
    // process that is no longer ours.
    s->pid_ = 0;
    if (attempt == 2) return kv::fail("the test S3 server did not start: " + read_text_file(log));
  }
  return kv::fail("the test S3 server did not start");
}

S3Server::~S3Server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 40 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server gets 40 x 50 ms, about 2 s, to end after SIGTERM. If the loop has reaped it, this
    // call returns -1 instead of 0 and SIGKILL is skipped.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string S3Server::endpoint() const { return "http://s3.localhost:" + std::to_string(port_); }

// Overwrites existing values. Children spawned later inherit them; call it while no other thread
// reads the environment.
void S3Server::export_settings() const {
  ::setenv("SPACES_ENDPOINT", endpoint().c_str(), 1);
  ::setenv("SPACES_REGION", kRegion, 1);
  ::setenv("SPACES_BUCKET_NAME", kBucket, 1);
  ::setenv("SPACES_ACCESS_ID", kAccessId, 1);
  ::setenv("SPACES_SECRET_KEY", kSecret, 1);
}

kv::Result<std::string> S3Server::sdk_presigned_url(const std::string& endpoint, const std::string& region,
                                                    const std::string& bucket, const std::string& key,
                                                    unsigned long long expires_secs, const std::string& iso_time,
                                                    const std::string& access_id, const std::string& secret) {
  char tmpl[] = "/tmp/kv-presign-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return kv::fail("cannot make a temporary file");
  ::close(fd);
  const std::string out = tmpl;
  const std::string err = out + ".err";
  // The link alone goes to `out`; the SDK's notices to stderr.
  const std::string script = "node \"$0\" \"$@\" > '" + out + "' 2> '" + err + "'";
  // sh takes the argument after the script as $0, here presign.mjs, and the rest as "$@", so their
  // values are not parsed as shell text.
  bool ok = run({"sh", "-c", script, (kProgramDir / "presign.mjs").string(), endpoint, region, bucket, key,
                 std::to_string(expires_secs), iso_time, access_id, secret},
                err + ".log");
  std::string url = read_text_file(out);
  std::string why = read_text_file(err);
  std::error_code ec;
  std::filesystem::remove(out, ec);
  std::filesystem::remove(err, ec);
  std::filesystem::remove(err + ".log", ec);
  if (!ok) return kv::fail("presign.mjs failed: " + why);
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  return url;
}

}  // namespace test_support
