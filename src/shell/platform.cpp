#include "shell/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace shell {
namespace {

constexpr std::string_view kPortVariable = "KESTRELVANE_PORT";
constexpr std::string_view kTokenVariable = "KESTRELVANE_HOST_TOKEN";
// Names the descriptor that holds the token a restart hands to the new program.
constexpr std::string_view kTokenFdVariable = "KESTRELVANE_HOST_TOKEN_FD";
constexpr const char* kTokenFdName = "kestrelvane-host-token";
constexpr off_t kTokenLimit = 64 * 1024;

std::vector<std::string>& saved_argv() {
  static std::vector<std::string> argv;
  return argv;
}

std::string& saved_executable() {
  static std::string path;
  return path;
}

std::string resolve_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.erase(exe.size() - deleted.size());
  return exe;
}

// A copy of this process's environment without the variables named; setenv would race readers.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    auto name = entry.substr(0, eq);
    if (std::find(names.begin(), names.end(), name) == names.end()) entries.emplace_back(entry);
  }
  return entries;
}

// Overwrites the value of every entry named `name` where it lies (the start-up block that
// /proc/{pid}/environ shows, or a copy setenv made), then removes the entries.
void erase_variable(std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      ::explicit_bzero(*e + name.size() + 1, entry.size() - name.size() - 1);
  }
  ::unsetenv(std::string(name).c_str());
}

std::vector<char*> pointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

// The token in the descriptor a restart made; nothing when `text` names no such descriptor
// or it cannot be read. A descriptor that is not the restart's own is left alone.
std::optional<std::string> read_handed_token(const std::string& text) {
  char* end = nullptr;
  long fd = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || fd < 3 || fd > INT_MAX) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (ec || !target.starts_with(std::string("/memfd:") + kTokenFdName + " ")) return std::nullopt;
  std::optional<std::string> token;
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) == 0 && st.st_size <= kTokenLimit) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pread(static_cast<int>(fd), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == bytes.size()) token = std::move(bytes);
  }
  ::close(static_cast<int>(fd));
  return token;
}

// A descriptor (not closed on exec) holding `token`, or -1.
int hand_over_token(const std::string& token) {
  int fd = ::memfd_create(kTokenFdName, MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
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
  const std::filesystem::path exe = executable_path();
  if (exe.empty()) return "unknown";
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
  // The opener, and a browser it starts, never hold the host's token.
  auto entries = environment_without({kTokenVariable, kTokenFdVariable});
  auto envp = pointers(entries);
  // Nor the signals this process blocks or ignores for itself: a browser it starts must end on
  // SIGTERM and see its broken pipes.
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return kv::fail("Failed to open url: out of memory");
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, envp.data());
  ::posix_spawnattr_destroy(&attr);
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
  saved_executable() = resolve_executable();
}

std::string executable_path() {
  const auto& saved = saved_executable();
  return saved.empty() ? resolve_executable() : saved;
}

std::string take_host_token() {
  std::optional<std::string> token;
  if (const char* fd = std::getenv(kTokenFdVariable.data())) {
    token = read_handed_token(fd);
    if (!token) std::fputs("kestrelvane-browser: the host token the restart handed over could not be read\n", stderr);
  }
  if (!token) {
    const char* set = std::getenv(kTokenVariable.data());
    token = set ? set : "";
  }
  erase_variable(kTokenFdVariable);
  erase_variable(kTokenVariable);
  return *token;
}

void restart_process(int port, const std::string& token) {
  auto& saved = saved_argv();
  if (saved.empty()) saved.push_back("kestrelvane-browser");
  auto argv = pointers(saved);
  const int token_fd = hand_over_token(token);
  auto entries = environment_without({kPortVariable, kTokenVariable, kTokenFdVariable});
  entries.push_back(fmt::format("{}={}", kPortVariable, port));
  // Without a descriptor (none could be made) the token goes in the environment, which the
  // new program clears at its start.
  entries.push_back(token_fd >= 0 ? fmt::format("{}={}", kTokenFdVariable, token_fd)
                                  : fmt::format("{}={}", kTokenVariable, token));
  auto envp = pointers(entries);
  const std::string exe = executable_path();
  std::fflush(nullptr);
  // Sockets (the host's port, a sign-in catcher) and files never pass to the new program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (token_fd >= 0) ::fcntl(token_fd, F_SETFD, 0);
  // The file now at the executable's path: an update renamed over it runs.
  if (!exe.empty()) ::execve(exe.c_str(), argv.data(), envp.data());
  // No program at that path any more: the running one starts again.
  ::execve("/proc/self/exe", argv.data(), envp.data());
  std::_Exit(1);
}

}  // namespace shell
