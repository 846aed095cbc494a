#include "shell/platform.h"

#include <linux/close_range.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace shell {
namespace {

std::vector<std::string>& saved_argv() {
  static std::vector<std::string> argv;
  return argv;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_key(std::string_view k) {
  if (k.empty() || std::isdigit(static_cast<unsigned char>(k.front()))) return false;
  return std::all_of(k.begin(), k.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
}

// Value of one line: bare (up to a " #" comment), 'single' (literal) or "double" (with \n, \", \\).
bool parse_value(std::string_view raw, std::string& out) {
  raw = trim(raw);
  out.clear();
  if (raw.empty()) return true;
  char q = raw.front();
  if (q == '\'' || q == '"') {
    for (std::size_t i = 1; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == q) {
        auto rest = trim(raw.substr(i + 1));
        return rest.empty() || rest.front() == '#';
      }
      if (q == '"' && c == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        continue;
      }
      out += c;
    }
    return false;  // unterminated quote
  }
  auto hash = raw.find(" #");
  out = std::string(trim(raw.substr(0, hash)));
  return true;
}

}  // namespace

int load_dotenv(const std::string& dir) {
  std::ifstream in(dir + "/.env");
  if (!in) return 0;
  int set = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = trim(l.substr(7));
    auto eq = l.find('=');
    if (eq == std::string_view::npos) break;
    auto key = trim(l.substr(0, eq));
    std::string value;
    if (!valid_key(key) || !parse_value(l.substr(eq + 1), value)) break;
    std::string k(key);
    if (std::getenv(k.c_str())) continue;
    if (::setenv(k.c_str(), value.c_str(), 0) == 0) ++set;
  }
  return set;
}

std::string data_dir_path() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    base = ".";
  }
  return base + "/com.kestrelvane.browser";
}

bool ensure_private_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

std::string installation_type() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "unknown";
  std::ifstream list("/var/lib/dpkg/info/kestrelvane-browser.list");
  std::string line;
  while (std::getline(list, line))
    if (line == exe.string()) return "deb";
  // A self-contained executable in a folder its user may write can replace itself.
  if (::access(exe.c_str(), W_OK) == 0 && ::access(exe.parent_path().c_str(), W_OK) == 0) return "appimage";
  return "unknown";
}

namespace {

// Starts the opener on `url`; its pid.
kv::Result<pid_t> spawn_opener(std::string_view url, std::string& program) {
  std::string lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  bool allowed = lower.starts_with("mailto:") || lower.starts_with("tel:") || lower.starts_with("http://") ||
                 lower.starts_with("https://");
  if (!allowed) return kv::fail(fmt::format("Not allowed to open url {}", url));
  // A query could add recipients, a subject or a body the user never saw.
  if (lower.starts_with("mailto:") && url.find('?') != std::string_view::npos)
    return kv::fail("Not allowed to open a mailto: address with a query");
  if (url.find_first_of("\r\n") != std::string_view::npos || url.find('\0') != std::string_view::npos)
    return kv::fail("Not allowed to open url with control characters");

  program = "xdg-open";
  if (const char* b = std::getenv("BROWSER"); b && *b) program = b;
  std::string target(url);
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return kv::fail(fmt::format("Failed to open url: {} could not be started", program));
  return pid;
}

void reap_later(pid_t pid) {
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

kv::Result<void> open_url(std::string_view url) {
  std::string program;
  auto pid = TRY(spawn_opener(url, program));
  reap_later(pid);
  return {};
}

kv::Result<void> open_url_checked(std::string_view url, std::chrono::milliseconds wait) {
  std::string program;
  auto pid = TRY(spawn_opener(url, program));
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status))
        return kv::fail(fmt::format("Failed to open url: {} ended with status {}", program, WEXITSTATUS(status)));
      return kv::fail(fmt::format("Failed to open url: {} was stopped by signal {}", program, WTERMSIG(status)));
    }
    if (done < 0) return {};  // reaped elsewhere; nothing more to learn
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reap_later(pid);  // still running: it has started a browser, or is one
  return {};
}

void remember_command_line(int argc, char** argv) {
  auto& saved = saved_argv();
  saved.assign(argv, argv + argc);
}

void restart_process(int port, const std::string& token) {
  auto& saved = saved_argv();
  if (saved.empty()) saved.push_back("kestrelvane-browser");
  std::vector<char*> argv;
  for (auto& a : saved) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A copy of the environment with the two values replaced; setenv would race readers.
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("KESTRELVANE_PORT=") || entry.starts_with("KESTRELVANE_HOST_TOKEN=")) continue;
    entries.emplace_back(entry);
  }
  entries.push_back("KESTRELVANE_PORT=" + std::to_string(port));
  entries.push_back("KESTRELVANE_HOST_TOKEN=" + token);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);
  // Sockets (the host's port, a sign-in catcher) and files never pass to the new program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve("/proc/self/exe", argv.data(), envp.data());
  std::_Exit(1);
}

}  // namespace shell
