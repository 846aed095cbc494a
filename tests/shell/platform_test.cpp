// Platform services: the ".env" loader, the host token, the data directory, the URL opener's
// refusals and the environment it passes on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "shell/platform.h"

namespace {

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("kv-platform-" + std::to_string(::getpid()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

std::string env_or(const char* name, const char* fallback = "<unset>") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

TEST(DotEnv, LoadsUntilTheFirstUnreadableLineAndKeepsSetVariables) {
  TempDir dir;
  ::setenv("KV_DOTENV_SET", "from-environment", 1);
  for (const char* n : {"KV_DOTENV_A", "KV_DOTENV_B", "KV_DOTENV_C", "KV_DOTENV_D", "KV_DOTENV_E", "KV_DOTENV_AFTER"})
    ::unsetenv(n);
  dir.write(".env",
            "# comment\n"
            "KV_DOTENV_A=plain # trailing comment\n"
            "export KV_DOTENV_B='single # kept'\n"
            "KV_DOTENV_C=\"line\\nbreak\"\n"
            "KV_DOTENV_SET=from-file\n"
            "\n"
            "KV_DOTENV_D=\n"
            "this line has no equals sign\n"
            "KV_DOTENV_AFTER=never\n");
  EXPECT_EQ(shell::load_dotenv(dir.path.string()), 4);
  EXPECT_EQ(env_or("KV_DOTENV_A"), "plain");
  EXPECT_EQ(env_or("KV_DOTENV_B"), "single # kept");
  EXPECT_EQ(env_or("KV_DOTENV_C"), "line\nbreak");
  EXPECT_EQ(env_or("KV_DOTENV_D"), "");
  EXPECT_EQ(env_or("KV_DOTENV_SET"), "from-environment");
  EXPECT_EQ(env_or("KV_DOTENV_AFTER"), "<unset>");
}

TEST(DotEnv, ReadsOnlyTheGivenDirectory) {
  TempDir dir;
  ::unsetenv("KV_DOTENV_PARENT");
  dir.write(".env", "KV_DOTENV_PARENT=planted\n");
  std::filesystem::create_directories(dir.path / "child");
  EXPECT_EQ(shell::load_dotenv((dir.path / "child").string()), 0);
  EXPECT_EQ(env_or("KV_DOTENV_PARENT"), "<unset>");
}

// The token leaves the environment with its bytes overwritten where they lay, whether it came
// from the environment or from .env, and also beside the descriptor a restart hands over (whose
// token is the one taken). glibc keeps the strings setenv made, so the old bytes can be read.
TEST(HostToken, IsTakenAndOverwrittenWhereItLay) {
  struct Case {
    const char* name;
    bool from_dotenv, handed;
    std::string expected;
  } cases[] = {
      {"environment", false, false, "token-from-environment"},
      {".env", true, false, "token-from-dotenv"},
      {"restart descriptor", false, true, "token-handed-over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::unsetenv("KESTRELVANE_HOST_TOKEN");
    ::unsetenv("KESTRELVANE_HOST_TOKEN_FD");
    const std::string value = c.handed ? "token-in-environment-too" : c.expected;
    if (c.from_dotenv) {
      dir.write(".env", "KESTRELVANE_HOST_TOKEN=" + value + "\n");
      ASSERT_EQ(shell::load_dotenv(dir.path.string()), 1);
    } else {
      ::setenv("KESTRELVANE_HOST_TOKEN", value.c_str(), 1);
    }
    if (c.handed) {
      // As the restart hands it over: a memory file of that name, left open across the exec.
      const int fd = ::memfd_create("kestrelvane-host-token", 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.expected.data(), c.expected.size()), static_cast<ssize_t>(c.expected.size()));
      ::setenv("KESTRELVANE_HOST_TOKEN_FD", std::to_string(fd).c_str(), 1);
    }
    const char* lay = std::getenv("KESTRELVANE_HOST_TOKEN");
    ASSERT_NE(lay, nullptr);
    ASSERT_EQ(std::string(lay), value);

    EXPECT_EQ(shell::take_host_token(), c.expected);
    EXPECT_EQ(std::getenv("KESTRELVANE_HOST_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("KESTRELVANE_HOST_TOKEN_FD"), nullptr);
    EXPECT_EQ(std::string(lay, value.size()), std::string(value.size(), '\0'));
  }
}

TEST(DataDir, FollowsXdgDataHome) {
  std::string home = env_or("HOME", "");
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(shell::data_dir_path(), "/srv/data/com.kestrelvane.browser");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(shell::data_dir_path(), "/home/ann/.local/share/com.kestrelvane.browser");
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored, as XDG says
  EXPECT_EQ(shell::data_dir_path(), "/home/ann/.local/share/com.kestrelvane.browser");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", home.c_str(), 1);
}

TEST(OpenUrl, RefusesEverySchemeButTheFour) {
  TempDir dir;
  // A stand-in browser that records what it was asked to open.
  dir.write("browser.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
  std::filesystem::permissions(dir.path / "browser.sh", std::filesystem::perms::owner_all);
  ::setenv("BROWSER", (dir.path / "browser.sh").c_str(), 1);
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "", "HTTP", "http:/\n/x"}) {
    auto r = shell::open_url(bad);
    EXPECT_FALSE(r) << bad;
  }
  // A mailto: query could add recipients or a body; an encoded "?" is part of the address.
  for (const char* query : {"mailto:ann@firm.test?cc=eve@evil.test", "MAILTO:ann@firm.test?body=hi", "mailto:?to=x@y.test"}) {
    auto r = shell::open_url(query);
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error().text, "Not allowed to open a mailto: address with a query");
  }
  const auto opened = [&](std::string_view url) {
    std::filesystem::remove(dir.path / "opened");
    EXPECT_TRUE(shell::open_url(url)) << url;
    for (int i = 0; i < 100 && !std::filesystem::exists(dir.path / "opened"); ++i) ::usleep(20'000);
    ::usleep(20'000);
    std::ifstream in(dir.path / "opened");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(opened("mailto:a%3Fb@firm.test"), "mailto:a%3Fb@firm.test");
  // One argument, never a shell.
  EXPECT_EQ(opened("HTTPS://example.test/a b;$(rm -rf /)"), "HTTPS://example.test/a b;$(rm -rf /)");
  ::unsetenv("BROWSER");
}

// The opener (and a browser it starts) gets this process's environment without the host token.
TEST(OpenUrl, TheOpenerNeverHoldsTheHostToken) {
  TempDir dir;
  // A stand-in browser that writes its environment to a file, complete once renamed.
  dir.write("browser.sh", "#!/bin/sh\nenv > \"$(dirname \"$0\")/env.part\" && mv \"$(dirname \"$0\")/env.part\" \"$(dirname \"$0\")/env\"\n");
  std::filesystem::permissions(dir.path / "browser.sh", std::filesystem::perms::owner_all);
  ::setenv("BROWSER", (dir.path / "browser.sh").c_str(), 1);
  ::setenv("KESTRELVANE_HOST_TOKEN", "opener-must-not-see-this", 1);
  ::setenv("KV_OPENER_PASSED", "kept", 1);
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "open_url_checked" : "open_url");
    std::filesystem::remove(dir.path / "env");
    auto r = checked ? shell::open_url_checked("https://example.test/", std::chrono::seconds(10))
                     : shell::open_url("https://example.test/");
    ASSERT_TRUE(r) << r.error().text;
    for (int i = 0; i < 500 && !std::filesystem::exists(dir.path / "env"); ++i) ::usleep(20'000);
    std::ifstream in(dir.path / "env");
    std::string env((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(env.find("KV_OPENER_PASSED=kept\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("opener-must-not-see-this"), std::string::npos) << env;
    EXPECT_EQ(env.find("KESTRELVANE_HOST_TOKEN"), std::string::npos) << env;
  }
  for (const char* n : {"BROWSER", "KESTRELVANE_HOST_TOKEN", "KV_OPENER_PASSED"}) ::unsetenv(n);
}

// The process blocks SIGINT and SIGTERM on every thread and ignores SIGPIPE; the browser it
// starts does neither, as the kernel reports it in the browser's /proc/self/status.
TEST(OpenUrl, TheBrowserStartsWithNoSignalBlockedOrIgnored) {
  TempDir dir;
  // Perl, since a shell clears its signal mask as it starts.
  dir.write("browser.sh",
            "#!/usr/bin/perl\nuse File::Basename;\nmy $d = dirname($0);\nopen(my $s, '<', '/proc/self/status') or die;\n"
            "open(my $o, '>', \"$d/sig.part\") or die;\nwhile (<$s>) { print $o $_ if /^Sig(Blk|Ign):/ }\n"
            "close($o);\nrename(\"$d/sig.part\", \"$d/sig\");\n");
  std::filesystem::permissions(dir.path / "browser.sh", std::filesystem::perms::owner_all);
  ::setenv("BROWSER", (dir.path / "browser.sh").c_str(), 1);
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  auto pipe_before = ::signal(SIGPIPE, SIG_IGN);
  auto r = shell::open_url("https://example.test/");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::signal(SIGPIPE, pipe_before);
  ::unsetenv("BROWSER");
  ASSERT_TRUE(r) << r.error().text;
  for (int i = 0; i < 500 && !std::filesystem::exists(dir.path / "sig"); ++i) ::usleep(20'000);
  std::ifstream in(dir.path / "sig");
  std::map<std::string, unsigned long long> masks;
  for (std::string name, hex; in >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
  ASSERT_EQ(masks.size(), 2u);
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(masks["SigBlk:"] & (bit(SIGINT) | bit(SIGTERM)), 0u);
  EXPECT_EQ(masks["SigIgn:"] & bit(SIGPIPE), 0u);
}

}  // namespace
