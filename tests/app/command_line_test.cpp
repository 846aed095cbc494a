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
#include <optional>
#include <string_view>
#include <thread>

#include "support/host_client.h"
#include "support/process.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace fs = std::filesystem;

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

// The executable in --serve mode without databases, in a folder of its own (its working
// directory and home) with a stand-in browser that writes its environment to "env" there. Its
// environment is this one's without its KESTRELVANE_ settings, plus `extra`; with `stop_blocked`
// it starts with SIGINT and SIGTERM blocked, as the program a restart executes does. Killed and
// removed at the end.
class Served {
 public:
  Served(const std::string& token, const std::vector<std::string>& extra, const std::string& dotenv = "",
         bool stop_blocked = false)
      : dir_(fs::temp_directory_path() / ("kv-served-" + std::to_string(::getpid()))),
        port_(test_support::unused_port()),
        client_(port_, token) {
    const auto binary = test_support::built_executable();
    if (!binary) {
      error_ = binary.error().text;
      return;
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = (dir_ / "app.log").string();
    std::ofstream(dir_ / "browser.sh") << "#!/bin/sh\nenv > \"$(dirname \"$0\")/env.part\" && "
                                          "mv \"$(dirname \"$0\")/env.part\" \"$(dirname \"$0\")/env\"\n";
    fs::permissions(dir_ / "browser.sh", fs::perms::owner_all);
    if (!dotenv.empty()) std::ofstream(dir_ / ".env") << dotenv;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("KESTRELVANE_")) env.emplace_back(entry);
    }
    for (const auto& entry : {"HOME=" + dir_.string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                              "KESTRELVANE_PORT=" + std::to_string(port_), "BROWSER=" + (dir_ / "browser.sh").string(),
                              std::string("APP_DATABASE_URL="), std::string("LEADS_DATABASE_URL=")})
      env.push_back(entry);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = *binary, serve = "--serve";
    char* argv[] = {program.data(), serve.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (stop_blocked) {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGINT);
      sigaddset(&blocked, SIGTERM);
      posix_spawnattr_setsigmask(&attributes, &blocked);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    }
    if (int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()); rc != 0) {
      error_ = "posix_spawn failed: " + std::to_string(rc);
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Served() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  const std::string& error() const { return error_; }
  const fs::path& dir() const { return dir_; }
  const std::string& log() const { return log_; }
  std::string log_text() const { return test_support::read_text_file(log_); }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const test_support::HostClient& client() const { return client_; }

  // True once the status answers (with the token) that the start-up failed, as it does without
  // databases.
  bool answers() const {
    for (int i = 0; i < 200; ++i) {
      auto r = client_.call("get_backend_status");
      if (r.status == 200 && r.body.find("failed") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // "Restart Now"; its answer. The status can answer a moment before the restart is in place.
  test_support::HttpReply restart() const {
    auto r = client_.call("plugin:process%7Crestart");
    for (int i = 0; i < 100 && r.body == R"("The application is still starting")"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r = client_.call("plugin:process%7Crestart");
    }
    return r;
  }

  // The exit status once the process has ended within `bound`, else nothing.
  std::optional<int> ended_within(std::chrono::seconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The entries of /proc/{pid}/environ and /proc/{pid}/cmdline.
  std::vector<std::string> start_up_block() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    auto entries = nul_separated(proc + "/environ");
    for (auto& arg : nul_separated(proc + "/cmdline")) entries.push_back(std::move(arg));
    return entries;
  }

 private:
  fs::path dir_;
  int port_;
  test_support::HostClient client_;
  std::string log_, error_;
  pid_t pid_ = -1;
};

// The token, set in the environment (once or twice) or in the working directory's .env, is
// answered at the first start and after the restart; neither the process's start-up block
// (/proc/{pid}/environ, cmdline), its open descriptors nor a program it starts (the URL opener)
// hold that token.
TEST(CommandLine, RestartReplacesTheProcessOnTheSamePortAndToken) {
  const std::string token = "restart-token-d41c7e";
  const std::string variable = "KESTRELVANE_HOST_TOKEN=" + token;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string dotenv;
  } cases[] = {
      {"token in the environment", {variable}, ""},
      {"token twice in the environment", {variable, variable}, ""},
      {"token in .env", {}, variable + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served app(token, c.env, c.dotenv);
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.answers()) << app.log_text();
    auto block = app.start_up_block();
    EXPECT_FALSE(block.empty());
    for (const auto& entry : block) EXPECT_EQ(entry.find(token), std::string::npos) << "at the first start: " << entry;

    ASSERT_EQ(app.restart().body, "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(app.answers());                            // the same address and token answer again
    EXPECT_EQ(::waitpid(app.pid(), nullptr, WNOHANG), 0);  // and it is still the same process
    // The new start prints its address just after it serves.
    auto serving_twice = [&] {
      std::string out = app.log_text();
      return out.find("is serving on", out.find("is serving on") + 1) != std::string::npos;
    };
    for (int i = 0; i < 200 && !serving_twice(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(serving_twice()) << app.log_text();

    block = app.start_up_block();
    EXPECT_FALSE(block.empty());
    for (const auto& entry : block) EXPECT_EQ(entry.find(token), std::string::npos) << "after the restart: " << entry;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(app.pid()) + "/fd")) {
      std::error_code ec;
      // The log holds the printed address, which carries the token.
      if (!fs::is_regular_file(fd.path(), ec) || fs::equivalent(fd.path(), app.log(), ec)) continue;
      EXPECT_EQ(test_support::read_text_file(fd.path().string()).find(token), std::string::npos)
          << fs::read_symlink(fd.path(), ec);
    }
    auto opened = app.client().call("plugin:opener%7Copen_url", R"({"url":"https://example.test/"})");
    EXPECT_EQ(opened.status, 200) << opened.body;
    const auto env_file = app.dir() / "env";
    for (int i = 0; i < 500 && !fs::exists(env_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string child = test_support::read_text_file(env_file.string());
    EXPECT_NE(child.find("BROWSER="), std::string::npos) << "the opener did not run";
    EXPECT_EQ(child.find(token), std::string::npos) << child;
  }
}

// SIGTERM or SIGINT while the restart closes (its answer's moment), or as the new program
// starts, ends the process (the restart execs in place: the same pid) with status 0, and
// nothing serves the port afterwards.
TEST(CommandLine, AStopSignalDuringTheRestartEndsTheProcess) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int signal;
    milliseconds after;
  } cases[] = {
      {"SIGTERM at once", SIGTERM, milliseconds(0)},
      {"SIGINT at once", SIGINT, milliseconds(0)},
      {"SIGTERM after 100 ms", SIGTERM, milliseconds(100)},
      {"SIGINT after 100 ms", SIGINT, milliseconds(100)},
      {"SIGTERM about when the new program starts", SIGTERM, milliseconds(250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served app("stop-token", {"KESTRELVANE_HOST_TOKEN=stop-token"});
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.answers()) << app.log_text();
    ASSERT_EQ(app.restart().body, "null");
    std::this_thread::sleep_for(c.after);
    ASSERT_EQ(::kill(app.pid(), c.signal), 0);
    // The exit deadline is 4 s; a new program that started ends within its own.
    auto status = app.ended_within(std::chrono::seconds(15));
    ASSERT_TRUE(status) << "still running 15 s after the signal\n" << app.log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << app.log_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(app.client().call("get_backend_status").status, 0) << "something still serves the port";
  }
}

// A stop signal that waits, blocked, when the program starts (the moment between a restart's
// exec and the new program's own signal set-up) ends it through its close: status 0, not killed.
TEST(CommandLine, AStopSignalWaitingAtTheStartEndsTheProgram) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Served app("start-token", {"KESTRELVANE_HOST_TOKEN=start-token"}, "", true);
    ASSERT_EQ(app.error(), "");
    ASSERT_EQ(::kill(app.pid(), signal), 0);
    auto status = app.ended_within(std::chrono::seconds(15));
    ASSERT_TRUE(status) << "still running 15 s after the signal\n" << app.log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << app.log_text();
    EXPECT_EQ(app.client().call("get_backend_status").status, 0) << "something still serves the port";
  }
}

}  // namespace
