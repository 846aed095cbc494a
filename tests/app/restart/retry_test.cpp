// The start-up gate's Retry on the real executable in --serve mode: it restarts a start that
// failed, and leaves a process that is ready (another page's Retry got there first) as it is,
// its user still signed in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/exit_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::PgServer;
namespace fs = std::filesystem;

namespace {

class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
    ASSERT_NE(exit_test::provider(), nullptr);
    ASSERT_TRUE(exit_test::provider()->reset());
    home = fs::temp_directory_path() / ("kv-retry-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    log = (home / "app.log").string();
    app_name = "kv_retry_app_" + std::to_string(::getpid());
    ASSERT_TRUE(PgServer::exec(PgServer::get().url("postgres"), "DROP DATABASE IF EXISTS " + app_name));
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    (void)PgServer::exec(PgServer::get().url("postgres"), "DROP DATABASE IF EXISTS " + app_name + " WITH (FORCE)");
    fs::remove_all(home);
  }

  std::string log_text() const { return test_support::read_text_file(log); }

  // The status the process answers, once it is `want` (within 30 s); "" when it never was.
  std::string status_once(const std::string& want) const {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto reply = client->call("get_backend_status");
      if (reply.status == 200 && json::parse(reply.body)["status"] == want) return want;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // The launch id of the process answering now.
  std::string launch() const {
    auto reply = client->call("auth_session_clock");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? json::parse(reply.body)["launch"].get<std::string>() : "";
  }

  fs::path home;
  std::string log, app_name;
  int pid = -1;
  std::unique_ptr<test_support::HostClient> client;
};

// The application database absent at the first start: Retry restarts it into a new process,
// which, the database made meanwhile, is ready; after a sign-in there, Retry answers that it
// does not restart, and the same process goes on serving the same user.
TEST_F(Retry, RestartsAFailedStartAndNeverAReadyProcess) {
  const auto binary = test_support::built_executable();
  ASSERT_TRUE(binary) << binary.error().text;
  const int port = test_support::unused_port();
  pid = exit_test::start_serving(*binary, home, port, PgServer::get().url(app_name),
                                 PgServer::get().create_database("kv_retry_leads"), log);
  ASSERT_GT(pid, 0);
  client = std::make_unique<test_support::HostClient>(port, "tok");
  ASSERT_EQ(status_once("failed"), "failed") << log_text();
  const std::string failed = launch();

  ASSERT_TRUE(PgServer::exec(PgServer::get().url("postgres"), "CREATE DATABASE " + app_name));
  auto retried = client->call("retry_backend_start");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.body, "true");
  ASSERT_TRUE(exit_test::wait_ready(*client, 30s)) << log_text();
  const std::string serving = launch();
  EXPECT_NE(serving, failed) << "the failed start was not restarted";

  const std::string login = "retry" + std::to_string(::getpid());
  ASSERT_NO_FATAL_FAILURE(exit_test::add_admin_account(login, "Retry"));
  std::string signed_in;
  ASSERT_NO_FATAL_FAILURE(exit_test::sign_in(*client, home, login, log, signed_in));

  auto again = client->call("retry_backend_start");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, "false");
  // A restart is under way before its answer, and then the process refuses the status call.
  EXPECT_EQ(client->call("get_backend_status").body, R"({"status":"ready","error":null})");
  EXPECT_EQ(launch(), serving);
  EXPECT_EQ(client->call("auth_is_authenticated").body, "true");
  EXPECT_EQ(exit_test::occurrences(log_text(), "Kestrelvane Browser is serving on"), 2u) << log_text();
}

}  // namespace
