// The real executable in --serve mode with a sign-in waiting on the loopback catcher: answers
// with another state are ignored, a provider error with the right one ends the sign-in, an
// opener that fails leaves the address with the pages, and SIGTERM ends the process quickly
// and frees the callback port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_client.h"
#include "support/oidc_provider.h"
#include "support/pg_server.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace {

std::string state_of(const std::string& url) {
  std::smatch m;
  return std::regex_search(url, m, std::regex("[?&]state=([^&]*)")) ? m[1].str() : "";
}

// One --serve process with real databases, a stand-in provider address and $BROWSER.
class ServeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::PgServer::get().available()) << test_support::PgServer::get().start_error();
    home = std::filesystem::temp_directory_path() / ("kv-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    opened = home / "opened.txt";
    log = (home / "app.log").string();
    port = test_support::unused_port();
    callback_port = test_support::unused_port();
    callback = "http://127.0.0.1:" + std::to_string(callback_port) + "/auth/callback";
  }
  void TearDown() override {
    // Stays -1 when launch() never got a process or the test has reaped it already. The check
    // matters because kill() with -1 would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(home);
  }

  // `browser` is the body of the $BROWSER script ("$1" is the address). Call it under
  // ASSERT_NO_FATAL_FAILURE: a test goes no further without the process.
  void launch(const std::string& browser) {
    const auto binary = test_support::built_executable();
    ASSERT_TRUE(binary) << binary.error().text;
    auto script = home / "browser.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and anything can run it.
    std::ofstream(script) << "#!/bin/sh\n" << browser << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto& pg = test_support::PgServer::get();
    pid = test_support::spawn(
        {*binary, "--serve"},
        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "KESTRELVANE_PORT=" + std::to_string(port),
         "KESTRELVANE_HOST_TOKEN=tok", "APP_DATABASE_URL=" + pg.create_database("kv_exit_app"),
         "LEADS_DATABASE_URL=" + pg.create_database("kv_exit_leads"), "AUTH0_DOMAIN=127.0.0.1:9",
         "AUTH0_CLIENT_ID=kv-desktop", "KESTRELVANE_CALLBACK_PORT=" + std::to_string(callback_port),
         "BROWSER=" + script.string()},
        log);
    ASSERT_GT(pid, 0);
    client = std::make_unique<test_support::HostClient>(port, "tok");
    // Allows at least 20 s (400 pauses of 50 ms). The quotes belong to the search text, so only
    // the whole JSON string "ready" counts. A failed start is not told apart here: it runs to the
    // end and shows up in the printed log.
    for (int i = 0; i < 400; ++i) {
      if (client->call("get_backend_status").body.find("\"ready\"") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "not ready:\n" << test_support::read_text_file(log);
  }

  // auth_login is answered only when the sign-in ends, so the call needs a thread of its own. The
  // future comes from std::async and its destructor waits for the call, so a test has to end the
  // sign-in before letting go of it.
  std::future<test_support::HttpReply> sign_in() {
    return std::async(std::launch::async, [this] { return client->call("auth_login"); });
  }

  // The address the sign-in asked to open (after "opened.txt" was written, or the catcher started).
  std::string wait_address(const std::string& file) {
    // Gives up after about 5 s with an empty string, which the callers assert against.
    for (int i = 0; i < 200; ++i) {
      std::string text = test_support::read_text_file(file);
      if (!text.empty()) return text.substr(0, text.find('\n'));
      std::this_thread::sleep_for(25ms);
    }
    return "";
  }

  std::filesystem::path home, opened;
  std::string log, callback;
  int port = 0, callback_port = 0, pid = -1;
  std::unique_ptr<test_support::HostClient> client;
};

TEST_F(ServeProcess, OnlyTheWaitingStateEndsTheSignIn) {
  ASSERT_NO_FATAL_FAILURE(launch("printf '%s\\n' \"$1\" >> '" + opened.string() + "'"));
  auto reply = sign_in();
  const std::string state = state_of(wait_address(opened.string()));
  ASSERT_FALSE(state.empty());
  // The first query carries the right state with a 0 in front, so a comparison by suffix or
  // substring would wrongly accept it. The others have an error without a state, a code without a
  // state, and no query at all.
  for (const std::string& query : std::vector<std::string>{"?code=injected&state=0" + state, "?error=access_denied", "?code=x", ""})
    EXPECT_EQ(test_support::http_get_status(callback + query), 400) << query;
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout) << "a foreign answer ended the sign-in";
  // The same error as in the refused list, now with the waiting state: the state alone makes the
  // difference.
  EXPECT_EQ(test_support::http_get_status(callback + "?error=access_denied&state=" + state), 200);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get().body, "\"OAuth flow failed: access_denied\"");
}

TEST_F(ServeProcess, AFailingOpenerLeavesTheAddressWithThePagesAndTheWaitGoesOn) {
  // This script never records its argument, so opened.txt stays absent and the address has to come
  // from the event.
  ASSERT_NO_FATAL_FAILURE(launch("exit 3"));
  test_support::EventReader events(port, "tok");
  ASSERT_TRUE(events.wait_connected(5s));
  // The listener has to be in place before the sign-in starts, or the event could pass with nobody
  // subscribed.
  std::this_thread::sleep_for(100ms);
  auto reply = sign_in();
  auto page = events.wait_for("auth:sign-in-page", 10s);
  ASSERT_TRUE(page);
  auto payload = nlohmann::json::parse(page->data);
  EXPECT_TRUE(payload["url"].get<std::string>().starts_with("https://127.0.0.1:9/authorize?")) << page->data;
  EXPECT_NE(payload["openerError"].get<std::string>().find("ended with status 3"), std::string::npos) << page->data;
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  EXPECT_NE(test_support::read_text_file(log).find("could not be opened in a browser"), std::string::npos);
  const std::string state = state_of(payload["url"].get<std::string>());
  EXPECT_EQ(test_support::http_get_status(callback + "?error=gone&state=" + state), 200);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
}

TEST_F(ServeProcess, SigtermWithASignInWaitingExitsAndFreesTheCallbackPort) {
  ASSERT_NO_FATAL_FAILURE(launch("printf '%s\\n' \"$1\" >> '" + opened.string() + "'"));
  auto reply = sign_in();
  ASSERT_FALSE(wait_address(opened.string()).empty());
  // Shows that the catcher holds the port now, which gives the check for a free port after the
  // exit its meaning.
  ASSERT_FALSE(test_support::port_free(callback_port));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid gives 0 while the process runs, its pid once it has been reaped and -1
  // on an error, so the assertion below also catches a failed wait.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < 10s)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(done, pid) << "still running 10 s after SIGTERM";
  // The process is already reaped and its number may be reused, so TearDown must not signal it.
  pid = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A process killed by SIGTERM's default action would not count as exited, so this requires an
  // orderly end with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(test_support::port_free(callback_port));
  EXPECT_TRUE(test_support::port_free(port));
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  auto r = reply.get();
  // The call is answered with the cancellation, or its connection closes with the host.
  if (r.status != 0) EXPECT_EQ(r.body, "\"OAuth flow failed: Login cancelled — the application is shutting down\"");
}

}  // namespace
