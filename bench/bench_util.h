// Small measuring helpers the benchmarks share.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/pg_server.h"

namespace bench {

struct Stats {
  double median = 0, p95 = 0;
};

inline Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  std::size_t p95 = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(ms.size()))) - 1;
  return {ms[ms.size() / 2], ms[std::min(p95, ms.size() - 1)]};
}

inline double median(std::vector<double> v) { return stats(std::move(v)).median; }

// Wall time of one call in milliseconds.
template <class F>
double time_ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A /proc/{pid}/status field in KiB ("VmRSS", "VmHWM"), -1 when unreadable.
inline long proc_status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Calls `answers` until it returns true. When the process `pid` ends first or `bound` passes,
// the bench gives up: a line on stderr naming `what`, the process killed, exit status 1.
template <class F>
void wait_for_peer(const std::string& what, pid_t pid, std::chrono::milliseconds bound, F&& answers) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (answers()) return;
    int status = 0;
    const bool ended = pid <= 0 || ::waitpid(pid, &status, WNOHANG) == pid;
    if (ended || std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "%s %s; giving up\n", what.c_str(),
                   ended ? "ended before it answered"
                         : fmt::format("did not answer within {} ms", bound.count()).c_str());
      if (pid > 0 && !ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

// Seeds the synthetic catalogue of `scale` leads (schema, generator, indexes when asked, and
// `extra` SQL) into the database at `url`; false, with a line on stderr, when it failed.
inline bool seed_catalogue(const std::string& url, int scale, bool indexes = true, const std::string& extra = "") {
  const auto root = std::filesystem::path(__FILE__).lexically_normal().parent_path().parent_path() / "scripts/catalogue";
  std::string sql = fmt::format("SET kv.scale = '{}';\n", scale) + read_text(root / "schema.sql") +
                    read_text(root / "generate.sql") + (indexes ? read_text(root / "indexes.sql") : "") + extra;
  auto r = test_support::PgServer::exec(url, sql);
  if (!r) std::fprintf(stderr, "catalogue generation failed: %s\n", r.error().text.c_str());
  return bool(r);
}

// The catalogue KV_BENCH_LEADS_URL names, else a new database `name` seeded with
// KV_BENCH_LEADS leads (default `default_scale`); empty when it could not be made.
inline std::string bench_catalogue(test_support::PgServer& pg, const std::string& name, int default_scale) {
  if (const char* given = std::getenv("KV_BENCH_LEADS_URL"); given && *given) return given;
  const char* scale_env = std::getenv("KV_BENCH_LEADS");
  const int scale = scale_env && *scale_env ? std::atoi(scale_env) : default_scale;
  std::string url = pg.create_database(name);
  fmt::print("generating {} leads...\n", scale);
  std::fflush(stdout);
  bool ok = true;
  const double ms = time_ms([&] { ok = seed_catalogue(url, scale); });
  if (!ok) return "";
  fmt::print("generated in {:.1f} s\n", ms / 1000);
  return url;
}

}  // namespace bench
