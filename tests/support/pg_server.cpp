/*
 * Gives tests a PostgreSQL server and databases of their own on it. The constructor takes the
 * address and login from the environment, or has the cluster script build a temporary cluster and
 * reads them from its test.env, then proves the server with SELECT 1. A failure on the way stays
 * in error_, which create_database() and drop_database() check before they connect. SQL goes
 * through connect() and run() on a fresh connection per call, so calls share no session state.
 * temp_home_ marks a cluster started here and is what stop(), start() and the destructor pass to
 * the script.
 */
#include "support/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <vector>

extern char** environ;

namespace test_support {
namespace {

namespace fs = std::filesystem;

// scripts/lib/pg-cluster.sh of the source tree this file was compiled from.
fs::path cluster_script() {
  // The three parent_path() calls climb from the file over support and tests to the root. A
  // relative __FILE__ would be resolved against the directory the tests run in.
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "lib" /
         "pg-cluster.sh";
}

// status is bash's exit code, or -1 when it could not be started or was ended by a signal.
struct RunOutput {
  int status = -1;
  std::string out;
};

// Runs bash with args (no shell parsing of them) in this process's environment with `env`
// ("NAME=value" each) over it; captures stdout, passes stderr through.
RunOutput run_bash(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  RunOutput result;
  int fds[2];
  // Both ends close on exec, so a child spawned meanwhile by another thread cannot keep the write
  // end open and hold back the end of file awaited below. The copy adddup2 puts on stdout lacks
  // the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> argv_storage{"bash"};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The name keeps its '=', so PGPORT=1 gives way to PGPORT=2 in env but not to PGPORTS=2.
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::ranges::none_of(env, [&](const std::string& x) { return x.starts_with(name); })) envp.push_back(*e);
  }
  std::vector<std::string> env_storage(env);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  char buf[4096];
  // The output is read to its end before waitpid(), since bash would block on a full pipe while
  // this process waited for it. A background process that kept this stdout would hold the loop
  // open after bash has exited.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

// Splits at the first '=', so A=b=c gives A the value b=c. Quotes stay in the value, and an
// unreadable file gives an empty map.
std::map<std::string, std::string> read_env_file(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Keeps the unreserved URL characters and writes other bytes as % and two hex digits: '@' is 0x40
// and becomes %40. The bytes are unsigned because a negative char would index outside hex.
std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Doubles quotes inside the name: a"b becomes "a""b" and stays one identifier.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The database part of a postgresql:// URL, or the argument itself when it is a plain name.
std::string database_of(std::string_view database_or_url) {
  if (database_or_url.find("://") == std::string_view::npos) return std::string(database_or_url);
  auto path = database_or_url.find('/', database_or_url.find("://") + 3);
  if (path == std::string_view::npos) return {};
  auto rest = database_or_url.substr(path + 1);
  return std::string(rest.substr(0, rest.find('?')));
}

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// A connection to url; errors name host, port and database, never the password.
kv::Result<ConnPtr> connect(std::string_view url) {
  std::string dbname(url);
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {dbname.c_str(), "10", nullptr};
  // The 1 makes libpq expand dbname as a URL. Later keys win over earlier ones, so the 10 seconds
  // replace a connect_timeout in the URL.
  ConnPtr conn(PQconnectdbParams(keys, values, 1), &PQfinish);
  if (!conn) return kv::fail("PostgreSQL: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return kv::fail("PostgreSQL connection failed: " + trimmed(PQerrorMessage(conn.get())));
  }
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// PQexec sends the text as one query: several statements share an implicit transaction unless they
// control their own, and the result is that of the last one run. Statuses such as those of COPY
// count as errors here.
kv::Result<ResultPtr> run(PGconn* conn, std::string_view sql) {
  std::string text(sql);
  ResultPtr res(PQexec(conn, text.c_str()), &PQclear);
  if (!res) return kv::fail("PostgreSQL: " + trimmed(PQerrorMessage(conn)));
  switch (PQresultStatus(res.get())) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return res;
    default:
      return kv::fail("PostgreSQL: " + trimmed(PQresultErrorMessage(res.get())));
  }
}

}  // namespace

// Built once even when threads race to the first call. A failed start is not tried again: later
// calls return the same object with its error.
PgServer& PgServer::get() {
  static PgServer server(false, {});
  return server;
}

std::unique_ptr<PgServer> PgServer::own_cluster(std::vector<std::string> server_env) {
  return std::unique_ptr<PgServer>(new PgServer(true, std::move(server_env)));
}

PgServer::PgServer(bool own, std::vector<std::string> server_env) : server_env_(std::move(server_env)) {
  if (const char* host = std::getenv("KV_TEST_PG_HOST"); !own && host && *host) {
    host_ = host;
    port_ = std::atoi(env_or("KV_TEST_PG_PORT", "5432").c_str());
    user_ = env_or("KV_TEST_PG_USER", "postgres");
    password_ = env_or("KV_TEST_PG_PASSWORD", "");
  } else {
    start_temporary();
    // Returns before the probe below, whose connection error would replace the real reason.
    if (!error_.empty()) return;
  }
  if (auto ok = exec(url("postgres"), "SELECT 1"); !ok) error_ = ok.error().text;
}

// A cluster made by the script's temp-up, removed when this process exits.
void PgServer::start_temporary() {
  auto script = cluster_script();
  if (!fs::exists(script)) {
    error_ = "no KV_TEST_PG_HOST and no cluster script at " + script.string();
    return;
  }
  owner_pid_ = static_cast<int>(getpid());
  auto up = run_bash({script.string(), "temp-up", "--owner-pid", std::to_string(owner_pid_)}, server_env_);
  std::string home = up.out;
  while (!home.empty() && (home.back() == '\n' || home.back() == ' ')) home.pop_back();
  // The home directory is the last line printed: notes followed by /tmp/x give /tmp/x. The
  // trailing newline had to go first, or this would cut to an empty line.
  if (auto nl = home.rfind('\n'); nl != std::string::npos) home = home.substr(nl + 1);
  if (up.status != 0 || home.empty()) {
    error_ = "could not start a temporary PostgreSQL cluster (its errors are on stderr)";
    return;
  }
  // From here on the destructor removes the cluster, even if the probe in the constructor fails.
  temp_home_ = home;
  auto values = read_env_file(fs::path(home) / "test.env");
  host_ = values["KV_TEST_PG_HOST"];
  port_ = std::atoi(values["KV_TEST_PG_PORT"].c_str());
  user_ = values["KV_TEST_PG_USER"];
  password_ = values["KV_TEST_PG_PASSWORD"];
}

PgServer::~PgServer() {
  // A forked child (e.g. a death test) must not remove its parent's cluster.
  if (!temp_home_.empty() && static_cast<int>(getpid()) == owner_pid_) {
    run_bash({cluster_script().string(), "temp-down", temp_home_});
  }
}

// An empty temp_home_ means the server came from the environment or did not start. Stopping leaves
// error_ alone, so available() stays true while the server is down.
kv::Result<void> PgServer::stop(std::string_view mode) {
  if (temp_home_.empty()) return kv::fail("not a temporary cluster of this process");
  if (run_bash({cluster_script().string(), "stop", temp_home_, std::string(mode)}).status != 0)
    return kv::fail("pg_ctl stop -m " + std::string(mode) + " failed (its errors are on stderr)");
  return {};
}

// Passes port_ again so that URLs made earlier stay valid, and server_env_ so that the server gets
// the same variables as at first.
kv::Result<void> PgServer::start() {
  if (temp_home_.empty()) return kv::fail("not a temporary cluster of this process");
  auto started =
      run_bash({cluster_script().string(), "start", temp_home_, std::to_string(port_), "--fast"}, server_env_);
  if (started.status != 0)
    return kv::fail("the cluster did not start again on port " + std::to_string(port_) + " (its errors are on stderr)");
  return {};
}

std::string PgServer::url(std::string_view database) const {
  std::string auth = percent_encode(user_);
  if (!password_.empty()) auth += ":" + percent_encode(password_);
  return "postgresql://" + auth + "@" + host_ + ":" + std::to_string(port_) + "/" +
         percent_encode(database) + "?sslmode=require";
}

// Pid, counter and random number keep names apart between calls and between processes that share a
// server: My-Test may become my_test_4242_0_917. Cutting the prefix to 30 characters leaves the
// suffix room within PostgreSQL's 63 bytes, beyond which a name loses its end.
std::string PgServer::create_database(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  std::string name;
  for (char c : prefix.substr(0, 30)) {
    unsigned char u = static_cast<unsigned char>(c);
    name += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name = "db_" + name;
  std::random_device rd;
  name += "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 100000);

  if (!available()) {
    ADD_FAILURE() << "PostgreSQL for tests: " << error_;
    return unreachable_url();
  }
  if (auto ok = exec(url("postgres"), "CREATE DATABASE " + quote_ident(name)); !ok) {
    ADD_FAILURE() << "create database " << name << ": " << ok.error().text;
    return unreachable_url();
  }
  return url(name);
}

void PgServer::drop_database(std::string_view database_or_url) {
  std::string name = database_of(database_or_url);
  if (name.empty() || !available()) return;
  // Sent from the postgres database because a session cannot drop the one it is in. Without FORCE,
  // another open session would make the drop fail.
  auto ok = exec(url("postgres"), "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
  if (!ok) ADD_FAILURE() << "drop database " << name << ": " << ok.error().text;
}

kv::Result<void> PgServer::exec(std::string_view url, std::string_view sql) {
  auto conn = TRY(connect(url));
  TRY(run(conn.get(), sql));
  return {};
}

kv::Result<std::string> PgServer::query_value(std::string_view url, std::string_view sql) {
  auto conn = TRY(connect(url));
  auto res = TRY(run(conn.get(), sql));
  // A statement without a result set also ends here, having no rows, and gives an empty string.
  if (PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0 || PQgetisnull(res.get(), 0, 0)) {
    return std::string();
  }
  return std::string(PQgetvalue(res.get(), 0, 0));
}

// Binding port 0 lets the kernel pick a free port. The socket is closed without listening, so a
// connection to that port is refused at once.
std::string PgServer::unreachable_url() {
  int port = 1;  // fallback: privileged, nothing listens there in tests
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
  }
  return "postgresql://kv_nobody@127.0.0.1:" + std::to_string(port) +
         "/kv_nowhere?sslmode=require&connect_timeout=2";
}

}  // namespace test_support
