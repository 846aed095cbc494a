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

#include "auth/fixture.h"
#include "support/host_client.h"
#include "support/oidc_provider.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/webhook_receiver.h"

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::PgServer;
using test_support::WebhookReceiver;
namespace fs = std::filesystem;

namespace {

using auth_test::provider;

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A line of `text` that says an event was refused because the application is stopping.
bool says_refused_for_stopping(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find("not sent to webhook") != std::string::npos && line.find(": the application is stopping") != std::string::npos)
      return true;
  return false;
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
    const auto opened = home / "opened.txt";
    const auto browser = home / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    const auto& oidc = *provider();
    port = test_support::unused_port();
    pid = test_support::spawn(
        {exe.string(), "--serve"},
        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "KESTRELVANE_PORT=" + std::to_string(port), "KESTRELVANE_HOST_TOKEN=tok",
         "APP_DATABASE_URL=" + PgServer::get().create_database("kv_restart_stop_app"),
         "LEADS_DATABASE_URL=" + PgServer::get().create_database("kv_restart_stop_leads"),
         "AUTH0_DOMAIN=" + oidc.domain(), "AUTH0_CLIENT_ID=" + oidc.options().client_id,
         "CLAIMS_NAMESPACE=" + oidc.options().claims_namespace,
         "KESTRELVANE_CALLBACK_PORT=" + std::to_string(oidc.callback_port()), "SSL_CERT_FILE=" + oidc.ca_file(),
         "BROWSER=" + browser.string(), "MASTER_ENCRYPTION_KEY=a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s="},
        log);
    ASSERT_GT(pid, 0);
    client = std::make_unique<test_support::HostClient>(port, "tok");
    bool ready = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < until;) {
      ready = client->call("get_backend_status").body.find("\"ready\"") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ready) << log_text();

    const std::string login = "restart" + std::to_string(::getpid());
    const std::string ns = oidc.options().claims_namespace;
    json claims = {{"email", login + "@example.com"}, {"email_verified", true}, {"given_name", "Ada"},
                   {"family_name", "Restart"}, {ns + "/roles", {"admin"}}, {ns + "/metadata", json::object()}};
    ASSERT_TRUE(provider()->add_account(login, "pw-" + login, claims.dump()));
    auto reply = std::async(std::launch::async, [this] { return client->call("auth_login"); });
    std::string address;
    for (int i = 0; i < 400 && address.empty(); ++i) {
      std::istringstream lines(test_support::read_text_file(opened.string()));
      std::getline(lines, address);
      if (address.empty()) std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(address.empty()) << log_text();
    auto callback = provider()->sign_in(address, login, "pw-" + login);
    ASSERT_TRUE(callback) << callback.error().text;
    ASSERT_EQ(test_support::http_get_status(*callback), 200);
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    const auto signed_in = reply.get();
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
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
// an event made after the restart request is refused because the application is stopping (the
// close has begun), SIGTERM: the same process ends with status 0 within the exit's deadline and
// says so, and the script now at the executable's path never ran.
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
  for (int n = 1; !closing && std::chrono::steady_clock::now() - start < 3s; ++n) {
    create_search(n);
    closing = says_refused_for_stopping(log_text());
  }
  ASSERT_TRUE(closing) << "no event was refused for the close\n" << log_text();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);

  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 15s) << "still running 15 s after the restart\n" << log_text();
    std::this_thread::sleep_for(20ms);
  }
  pid = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(ran)) << "the new program ran: " << test_support::read_text_file(ran.string());
  EXPECT_EQ(occurrences(log_text(), "kestrelvane-browser: stopped during the restart; exiting"), 1u) << log_text();
  EXPECT_EQ(client->call("get_backend_status").status, 0) << "something still serves the port";
}

}  // namespace
