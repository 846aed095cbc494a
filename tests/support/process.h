// Helpers of the test servers that run as child processes: spawning with the log on
// stdout/stderr, waiting for the "READY " line, free loopback ports and the test CA (a CA and
// one server certificate for 127.0.0.1/localhost, made with openssl). Not thread-safe.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace test_support {

// Starts args[0] (looked up on PATH) with the environment plus `extra_env`, stdout and stderr
// appended to `log`; the pid, or -1.
int spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& log);
// Runs args to the end; true when it exits with 0.
bool run(const std::vector<std::string>& args, const std::string& log);

// Waits up to `polls` x 50 ms for "READY " in `log`. False when the process ends first or the
// time runs out; the process is then killed and reaped.
bool wait_until_ready(int pid, const std::string& log, int polls);

// The polls of a test peer's start (60 s): a node peer on a loaded machine can take many
// seconds to print READY, and a peer that fails ends sooner.
inline constexpr int kPeerReadyPolls = 1200;

// A loopback port with nothing listening on it, outside the range of outgoing connections' local
// ports.
int unused_port();
// True when 127.0.0.1:`port` can be bound now.
bool port_free(int port);

// The application's executable in $KV_TEST_BINARY_DIR (ctest sets it to the build directory);
// an error that says what is missing when the variable is unset or names no executable.
kv::Result<std::string> built_executable();

// The whole file, empty when it cannot be read.
std::string read_text_file(const std::string& path);

struct TestCertificates {
  std::string ca;    // the CA's certificate (PEM), for SSL_CERT_FILE
  std::string cert;  // the server's certificate
  std::string key;   // the server's key
};
// Makes the test CA and its server certificate in the existing directory `dir`.
kv::Result<TestCertificates> make_test_certificates(const std::string& dir);

}  // namespace test_support
