// A desktop whose clock is off, beside the databases every desktop shares: this test binary run
// again as a child process under libfaketime (FAKETIME such as "-1d"; its monotonic clock left
// alone), on this binary's application database and the test catalogue. The child signs in as
// each call says and runs it through a dispatcher with the command families that read or write
// shared times; the parent reads the answers and, through PostgreSQL, what was stored.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../db/leads_db/catalogue_fixture.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/users_fixture.h"
#include "support/process.h"

namespace skewed_desktop {

using json = nlohmann::ordered_json;

// Environment of the child: the file of its calls and the file it writes its answers to.
constexpr const char* kCallsVariable = "KV_SKEWED_DESKTOP_CALLS";
constexpr const char* kChildTest = "SkewedDesktopChild.RunsTheCalls";

// How far from the database's now a time the child made may be when the parent reads it (the
// child's run in between): well under every skew the tests give a child.
constexpr double kSlackSeconds = 300;

struct Call {
  std::string command;
  json args = json::object();
  std::string subject;  // signed in as this identity (no session when empty)
  std::string email;    // the session's verified address
  // A path the call may write, as a save dialog of the child would have granted it.
  std::string granted_path;
  // After the call, the child waits (up to 60 s) until this query answers true.
  std::string until_sql;
};

struct Answer {
  bool ok = false;
  json body;
  std::string text() const { return (ok ? "(ok) " : "(refused) ") + body.dump(); }
};

struct Run {
  std::vector<Answer> answers;
  // The child's clock at its start, against the parent's then: how far off the child was.
  std::chrono::seconds skew{0};
};

// libfaketime as Debian installs it, empty when it is not there.
inline std::string faketime_library() {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
    const auto lib = dir.path() / "faketime" / "libfaketime.so.1";
    if (std::filesystem::exists(lib, ec)) return lib.string();
  }
  return {};
}

// Runs the calls in a child whose clock is off by `faketime` (FAKETIME's relative form); a
// failure to start it, or a child that failed, is a test failure and answers nothing.
inline Run run_on_desktop(const std::string& faketime, const std::vector<Call>& calls,
                          const std::vector<std::string>& extra_env = {}) {
  Run out;
  const std::string lib = faketime_library();
  if (lib.empty()) {
    ADD_FAILURE() << "libfaketime is missing: run scripts/setup.sh";
    return out;
  }
  const std::string stem = ::testing::TempDir() + "skewed_desktop_" + core::random_uuid();
  json script = {{"app_db", users_fixture::shared_db().url},
                 {"leads_db", leads_fixture::catalogue().reader_url},
                 {"answers", stem + ".answers.json"},
                 {"calls", json::array()}};
  for (const auto& c : calls)
    script["calls"].push_back({{"command", c.command},
                               {"args", c.args},
                               {"subject", c.subject},
                               {"email", c.email},
                               {"granted_path", c.granted_path},
                               {"until_sql", c.until_sql}});
  std::ofstream(stem + ".calls.json") << script.dump();
  std::vector<std::string> env = {std::string(kCallsVariable) + "=" + stem + ".calls.json", "LD_PRELOAD=" + lib,
                                  "FAKETIME=" + faketime, "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const std::string log = stem + ".log";
  const auto started = std::chrono::system_clock::now();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int child = test_support::spawn({self, std::string("--gtest_filter=") + kChildTest}, env, log);
  if (child <= 0) {
    ADD_FAILURE() << "the skewed desktop could not be started";
    return out;
  }
  int status = -1;
  for (int i = 0; i < 1800 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  const std::string text = test_support::read_text_file(log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.find("[  SKIPPED ]") != std::string::npos) {
    ADD_FAILURE() << "the skewed desktop failed:\n" << text;
    return out;
  }
  auto answers = json::parse(test_support::read_text_file(stem + ".answers.json"), nullptr, false);
  if (answers.is_discarded()) {
    ADD_FAILURE() << "the skewed desktop wrote no answers:\n" << text;
    return out;
  }
  for (const auto& a : answers["answers"]) out.answers.push_back({a["ok"].get<bool>(), a["body"]});
  if (auto at = core::parse_rfc3339(answers["clock"].get<std::string>()))
    out.skew = std::chrono::duration_cast<std::chrono::seconds>(*at - started);
  std::error_code ec;
  for (const char* end : {".calls.json", ".answers.json", ".log"}) std::filesystem::remove(stem + end, ec);
  return out;
}

// Whether the run's clock was off by `expected` (within the slack): the skew took hold.
inline bool off_by(const Run& run, std::chrono::seconds expected) {
  return std::abs(static_cast<double>((run.skew - expected).count())) < kSlackSeconds;
}

// The database's clock `offset` from now, as an RFC 3339 UTC text (PostgreSQL's own
// formatting, with microseconds).
inline std::string db_time(const std::string& offset) {
  return users_fixture::value(
      "SELECT to_char((now() + CAST($1 AS interval)) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"+00:00\"')",
      db::pg::Params().add(offset));
}

// Seconds from the database's clock now to the stored time text `column` of `table`'s row
// `id_column` = `id` (negative: in the past).
inline double db_seconds_from_now(const std::string& table, const std::string& column, const std::string& id_column,
                                  const std::string& id) {
  const auto v = users_fixture::value("SELECT EXTRACT(EPOCH FROM " + column + "::timestamptz - now()) FROM " + table +
                                          " WHERE " + id_column + " = $1",
                                      db::pg::Params().add(id));
  return v.empty() ? 1e12 : std::stod(v);
}

}  // namespace skewed_desktop
