// The executable as a command-line user meets it: help, version, bad options and a taken port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/host_client.h"
#include "support/process.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" char** environ;

namespace {


struct Run {
  int code;
  std::string output;
};

// Without the executable the run is code -1 with the reason as its output.
Run run(const std::string& args, const std::string& env = "") {
  const auto binary = test_support::built_executable();
  if (!binary) return {-1, binary.error().text};
  std::string cmd = env + " " + *binary + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  int status = p ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(CommandLine, AnswersAsUsersExpect) {
  struct Case {
    std::string args, env;
    int code;
    std::string contains;
  } cases[] = {
      {"--help", "", 0, "Usage: kestrelvane-browser [--serve]"},
      {"--version", "", 0, "kestrelvane-browser "},
      {"--bogus", "", 2, "unknown option '--bogus'"},
      {"--serve", "KESTRELVANE_PORT=99999", 2, "KESTRELVANE_PORT must be a port number"},
      {"--serve", "KESTRELVANE_PORT=abc", 2, "KESTRELVANE_PORT must be a port number"},
      // A bad master key is reported at start-up, which goes on serving until stopped.
      {"--serve", "MASTER_ENCRYPTION_KEY=not-base64! KESTRELVANE_PORT=0 timeout -s TERM 2", 124,
       "[startup] Master encryption key initialization failed: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.args << " " << r.output;
    EXPECT_NE(r.output.find(c.contains), std::string::npos) << c.args << " " << r.output;
  }
}

TEST(CommandLine, ATakenPortIsAClearError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  auto r = run("--serve", "KESTRELVANE_PORT=" + std::to_string(port));
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("Port " + std::to_string(port) + " on 127.0.0.1 is already in use"), std::string::npos)
      << r.output;
}

}  // namespace

namespace {

// Whole NUL-separated entries of /proc/{pid}/environ, or whatever file is named.
std::vector<std::string> nul_separated(const std::string& path) {
  std::vector<std::string> entries;
  std::string text = test_support::read_text_file(path);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    entries.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// After the restart the new program answers the old token, set in the environment or in the
// working directory's .env, and neither its environment, its open descriptors nor a program it
// starts (the URL opener) hold that token.
TEST(CommandLine, RestartReplacesTheProcessOnTheSamePortAndToken) {
  const auto binary = test_support::built_executable();
  ASSERT_TRUE(binary) << binary.error().text;
  namespace fs = std::filesystem;
  const std::string token = "restart-token-d41c7e";
  for (bool from_dotenv : {false, true}) {
    SCOPED_TRACE(from_dotenv ? "token in .env" : "token in the environment");
    const fs::path dir = fs::temp_directory_path() / ("kv-restart-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A stand-in browser that writes its environment to a file, complete once renamed.
    std::ofstream(dir / "browser.sh") << "#!/bin/sh\nenv > \"$(dirname \"$0\")/env.part\" && "
                                         "mv \"$(dirname \"$0\")/env.part\" \"$(dirname \"$0\")/env\"\n";
    fs::permissions(dir / "browser.sh", fs::perms::owner_all);
    if (from_dotenv) std::ofstream(dir / ".env") << "KESTRELVANE_HOST_TOKEN=" << token << "\n";
    const int port = test_support::unused_port();
    const std::string log = (dir / "app.log").string();
    const std::string cmd = "cd " + dir.string() + " && unset KESTRELVANE_HOST_TOKEN && HOME=" + dir.string() +
                            " XDG_DATA_HOME=" + (dir / "data").string() + " KESTRELVANE_PORT=" + std::to_string(port) +
                            (from_dotenv ? "" : " KESTRELVANE_HOST_TOKEN=" + token) + " BROWSER=" +
                            (dir / "browser.sh").string() + " APP_DATABASE_URL= LEADS_DATABASE_URL= exec " + *binary +
                            " --serve > " + log + " 2>&1";
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    struct Reaper {
      pid_t pid;
      fs::path dir;
      ~Reaper() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
      }
    } reaper{pid, dir};
    test_support::HostClient client(port, token);
    auto wait_status = [&] {
      for (int i = 0; i < 200; ++i) {
        auto r = client.call("get_backend_status");
        if (r.status == 200 && r.body.find("failed") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
    };
    ASSERT_TRUE(wait_status()) << test_support::read_text_file(log);
    // The status can answer a moment before the restart is in place.
    auto restart = client.call("plugin:process%7Crestart");
    for (int i = 0; i < 100 && restart.body == R"("The application is still starting")"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      restart = client.call("plugin:process%7Crestart");
    }
    ASSERT_EQ(restart.body, "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(wait_status());                      // the same address and token answer again
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // and it is still the same process
    // The new start prints its address just after it serves.
    auto serving_twice = [&] {
      std::string out = test_support::read_text_file(log);
      return out.find("is serving on", out.find("is serving on") + 1) != std::string::npos;
    };
    for (int i = 0; i < 200 && !serving_twice(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(serving_twice()) << test_support::read_text_file(log);

    const std::string proc = "/proc/" + std::to_string(pid);
    auto environment = nul_separated(proc + "/environ");
    EXPECT_FALSE(environment.empty());
    for (const auto& entry : environment) EXPECT_EQ(entry.find(token), std::string::npos) << entry;
    for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
      std::error_code ec;
      // The log holds the printed address, which carries the token.
      if (!fs::is_regular_file(fd.path(), ec) || fs::equivalent(fd.path(), log, ec)) continue;
      EXPECT_EQ(test_support::read_text_file(fd.path().string()).find(token), std::string::npos)
          << fs::read_symlink(fd.path(), ec);
    }
    auto opened = client.call("plugin:opener%7Copen_url", R"({"url":"https://example.test/"})");
    EXPECT_EQ(opened.status, 200) << opened.body;
    for (int i = 0; i < 500 && !fs::exists(dir / "env"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string child = test_support::read_text_file((dir / "env").string());
    EXPECT_NE(child.find("BROWSER="), std::string::npos) << "the opener did not run";
    EXPECT_EQ(child.find(token), std::string::npos) << child;
  }
}

}  // namespace
