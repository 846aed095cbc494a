// The restart's stop check on the real executable, run from a copy in a scratch folder: a stop
// signal that lands while the restart's close runs ends the process, and the file at the
// executable's path (replaced by a script that records that it ran) never runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/exit_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::PgServer;
using test_support::WebhookReceiver;
namespace fs = std::filesystem;

namespace {

using auth_test::provider;
using exit_test::occurrences;

// A command's answer that says it was refused because the application is stopping.
bool refused_for_stopping(const test_support::HttpReply& reply) {
  return reply.status == 400 && reply.body == R"("The application is stopping; please try again once it has restarted.")";
}

class RestartStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
    ASSERT_NE(provider(), nullptr);
    ASSERT_TRUE(provider()->reset());
    ASSERT_EQ(receiver.error(), "");
    home = fs::temp_directory_path() / ("kv-restart-stop-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "app");
    log = (home / "app.log").string();
    ran = home / "ran";
    const auto binary = test_support::built_executable();
    ASSERT_TRUE(binary) << binary.error().text;
    exe = home / "app/kestrelvane-browser";
    fs::copy_file(*binary, exe);
  }
  void TearDown() override {
    for (auto& f : calls) f.wait_for(30s);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(home);
  }

  std::string log_text() const { return test_support::read_text_file(log); }

  // The copy in --serve mode, ready and signed in as an administrator of a new tenant. Call under
  // ASSERT_NO_FATAL_FAILURE.
  void launch_signed_in() {
    port = test_support::unused_port();
    pid = exit_test::start_serving(exe.string(), home, port, PgServer::get().create_database("kv_restart_stop_app"),
                                   PgServer::get().create_database("kv_restart_stop_leads"), log);
    ASSERT_GT(pid, 0);
    client = std::make_unique<test_support::HostClient>(port, "tok");
    ASSERT_TRUE(exit_test::wait_ready(*client, 30s)) << log_text();

    const std::string login = "restart" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(exit_test::add_admin_account(login, "Restart"));
    std::string signed_in;
    ASSERT_NO_FATAL_FAILURE(exit_test::sign_in(*client, home, login, log, signed_in));
  }

  test_support::HttpReply create_search(int n) const {
    return client->call("create_saved_search",
                        json{{"name", "Search " + std::to_string(n)}, {"filters", json::object()}}.dump());
  }

  WebhookReceiver receiver{WebhookReceiver::Mode::Hang};
  fs::path home, exe, ran;
  std::string log;
  int port = 0, pid = -1;
  std::unique_ptr<test_support::HostClient> client;
  std::vector<std::future<test_support::HttpReply>> calls;
};

// A delivery the receiver holds keeps the restart's close running to its records' deadline. Once
// a command made after the restart request is refused because the application is stopping
// (nothing is owed, so the close begins at once), and 100 ms later, SIGTERM: the same process
// ends with status 0 within the exit's deadline and says so, and the script now at the
// executable's path never ran.
TEST_F(RestartStop, AStopSignalDuringTheCloseEndsTheProcessAndTheNewFileNeverRuns) {
  ASSERT_NO_FATAL_FAILURE(launch_signed_in());
  json request = {{"name", "Held"}, {"url", receiver.url()}, {"events", {"saved_search_created"}}};
  auto created = client->call("create_webhook", json{{"request", request}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  // Its producer waits for the delivery, which the receiver holds.
  calls.push_back(std::async(std::launch::async, [this] { return create_search(0); }));
  ASSERT_TRUE(receiver.wait_for(1, 20s)) << log_text();

  // What the restart would run: a script that records its process and arguments.
  const fs::path next = home / "app/next";
  std::ofstream(next) << "#!/bin/sh\necho \"$$ $*\" > '" << ran.string() << "'\n";
  fs::permissions(next, fs::perms::owner_all);
  fs::rename(next, exe);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client->call("plugin:process|restart").body, "null");
  bool closing = false;
  for (int n = 1; !closing && std::chrono::steady_clock::now() - start < 3s; ++n)
    closing = refused_for_stopping(create_search(n));
  ASSERT_TRUE(closing) << "no command was refused for the close\n" << log_text();
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);

  ASSERT_NO_FATAL_FAILURE(exit_test::expect_ended_after_restart(pid, start, log));
  EXPECT_FALSE(fs::exists(ran)) << "the new program ran: " << test_support::read_text_file(ran.string());
  EXPECT_EQ(occurrences(log_text(), "kestrelvane-browser: stopped during the restart; exiting"), 1u) << log_text();
  EXPECT_EQ(client->call("get_backend_status").status, 0) << "something still serves the port";
}

}  // namespace
