// The exit tests' fixture: the real executable in --serve mode, signed in through the test
// provider as an administrator of a tenant, with webhooks made by create_webhook at receivers
// of the test, events made by create_saved_search, and the ways the process ends (SIGTERM,
// SIGINT, the restart). A test may keep a process aside and start another one beside it on the
// same application database, signed in as the same user. The pieces of a process's start, its
// sign-in and its end are also free functions, for tests of their own set-up.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/fixture.h"
#include "db/pg/pool.h"
#include "support/host_client.h"
#include "support/oidc_provider.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/webhook_receiver.h"

namespace exit_test {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::PgServer;
using test_support::WebhookReceiver;

inline constexpr std::string_view kEvent = "saved_search_created";
// How long an exit may take as a test sees it: the 4 s exit deadline with room for a loaded
// machine's scheduling (and, on a restart, the new program's first line); an exit that waits on a
// peer or the database takes 15 s or more.
inline constexpr auto kEndsWithin = 8s;

// The sign-in tests' provider, one for the whole binary.
using auth_test::provider;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline bool says_not_recorded(const std::string& line) {
  return std::regex_search(line, std::regex("not recorded", std::regex::icase));
}
// A line that says a record went and no answer came.
inline bool says_not_known(const std::string& line) {
  return std::regex_search(line, std::regex("not known", std::regex::icase));
}
// A line that claims a record: "recorded" with no "not" before it.
inline bool says_recorded(const std::string& line) {
  return std::regex_search(line, std::regex("recorded", std::regex::icase)) && !says_not_recorded(line);
}

// "2026-05-01T10:00:00.123+00:00" as a time point; only the UTC offset is accepted.
inline std::optional<std::chrono::system_clock::time_point> utc_time(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail() || !text.ends_with("+00:00")) return std::nullopt;
  auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  const auto dot = text.find('.');
  if (dot != std::string::npos) {
    std::string digits = text.substr(dot + 1, text.size() - 6 - dot - 1);
    digits.resize(9, '0');
    at += std::chrono::nanoseconds(std::stoll(digits));
  }
  return at;
}

// Starts `executable` in --serve mode in `home` (its browser a script that adds each address it
// is asked to open to home/opened.txt), on `port` with the token "tok", its environment plus
// `more_env`; the pid, or -1.
inline int start_serving(const std::string& executable, const std::filesystem::path& home, int port,
                         const std::string& app_url, const std::string& leads_url, const std::string& log,
                         const std::vector<std::string>& more_env = {}) {
  const auto opened = home / "opened.txt";
  const auto script = home / "browser.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto& oidc = *provider();
  std::vector<std::string> env{
      "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
      "KESTRELVANE_PORT=" + std::to_string(port), "KESTRELVANE_HOST_TOKEN=tok", "APP_DATABASE_URL=" + app_url,
      "LEADS_DATABASE_URL=" + leads_url, "AUTH0_DOMAIN=" + oidc.domain(),
      "AUTH0_CLIENT_ID=" + oidc.options().client_id, "CLAIMS_NAMESPACE=" + oidc.options().claims_namespace,
      "KESTRELVANE_CALLBACK_PORT=" + std::to_string(oidc.callback_port()), "SSL_CERT_FILE=" + oidc.ca_file(),
      "BROWSER=" + script.string(), "MASTER_ENCRYPTION_KEY=a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s="};
  env.insert(env.end(), more_env.begin(), more_env.end());
  return test_support::spawn({executable, "--serve"}, env, log);
}

// Whether the process answers get_backend_status with "ready" within `bound`.
inline bool wait_ready(test_support::HostClient& client, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (client.call("get_backend_status").body.find("\"ready\"") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// An account at the test provider for `login` (password "pw-" + login) with the admin role.
// Call under ASSERT_NO_FATAL_FAILURE.
inline void add_admin_account(const std::string& login, const std::string& family_name) {
  const std::string ns = provider()->options().claims_namespace;
  json claims = {{"email", login + "@example.com"}, {"email_verified", true}, {"given_name", "Ada"},
                 {"family_name", family_name}, {ns + "/roles", {"admin"}}, {ns + "/metadata", json::object()}};
  ASSERT_TRUE(provider()->add_account(login, "pw-" + login, claims.dump()));
}

// auth_login of the process started in `home` by start_serving, signed in at the provider as
// `login`; `body` is its answer. Failures show the process's log. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void sign_in(test_support::HostClient& client, const std::filesystem::path& home, const std::string& login,
                    const std::string& log, std::string& body) {
  auto reply = std::async(std::launch::async, [&client] { return client.call("auth_login"); });
  std::string address;
  for (int i = 0; i < 400 && address.empty(); ++i) {
    const auto asked = lines_of(test_support::read_text_file(home / "opened.txt"));
    if (!asked.empty()) address = asked[0];
    if (address.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(address.empty()) << test_support::read_text_file(log);
  auto callback = provider()->sign_in(address, login, "pw-" + login);
  ASSERT_TRUE(callback) << callback.error().text;
  ASSERT_EQ(test_support::http_get_status(*callback), 200);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  auto signed_in = reply.get();
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  body = signed_in.body;
}

// Waits for `pid`, stopped after a restart request made at `start`: it must end within 15 s, and
// then within 5 s with status 0. Failures show the process's log. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void expect_ended_after_restart(int& pid, std::chrono::steady_clock::time_point start, const std::string& log) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 15s)
        << "still running 15 s after the restart\n" << test_support::read_text_file(log);
    std::this_thread::sleep_for(20ms);
  }
  pid = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct Road {
  const char* name;
  bool restart;
  int signal;
};
inline constexpr Road kRoads[] = {{"SIGTERM", false, SIGTERM}, {"SIGINT", false, SIGINT}, {"restart", true, 0}};
inline void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }
inline std::string road_name(const ::testing::TestParamInfo<Road>& info) { return info.param.name; }

// A process of the test with what reaches it: its home, log, port and host client.
struct Launched {
  std::filesystem::path home;
  std::string log;
  int port = 0, pid = -1;
  std::unique_ptr<test_support::HostClient> client;
};

class ExitEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_server->available()) << app_server->start_error();
    ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
    ASSERT_NE(provider(), nullptr);
    ASSERT_TRUE(provider()->reset());
    receiver = std::make_unique<WebhookReceiver>(WebhookReceiver::Mode::Hang);
    ASSERT_EQ(receiver->error(), "");
    new_home();
    app_url = app_server->create_database("kv_exit_events_app");
    login.clear();
  }
  void TearDown() override {
    stop(pid);
    for (auto& other : aside) stop(other.pid);
    waiting.clear();
    for (auto& other : aside) std::filesystem::remove_all(other.home);
    aside.clear();
    std::filesystem::remove_all(home);
  }

  static void stop(int& process) {
    if (process <= 0) return;
    ::kill(process, SIGKILL);
    ::waitpid(process, nullptr, 0);
    process = -1;
  }

  // A fresh home, log and port for the next process.
  void new_home() {
    static int homes = 0;
    home = std::filesystem::temp_directory_path() /
           ("kv-exit-events-" + std::to_string(::getpid()) + "-" + std::to_string(++homes));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    log = (home / "app.log").string();
    port = test_support::unused_port();
  }

  std::string log_text() const { return test_support::read_text_file(log); }

  bool wait_ready(std::chrono::seconds bound) { return exit_test::wait_ready(*client, bound); }

  // Starts the process (after the first launch of the test, in a fresh set-up) and signs in as
  // an administrator of a new tenant. Call under ASSERT_NO_FATAL_FAILURE.
  void launch() {
    if (launches++ > 0) {
      TearDown();
      ASSERT_NO_FATAL_FAILURE(SetUp());
    }
    ASSERT_NO_FATAL_FAILURE(start_signed_in());
  }

  // Keeps the current process aside (returned by take_aside) and starts another one on the
  // same application database, signed in as the same user. Call under ASSERT_NO_FATAL_FAILURE.
  void launch_beside() {
    aside.push_back(Launched{home, log, port, pid, std::move(client)});
    pid = -1;
    new_home();
    ASSERT_NO_FATAL_FAILURE(start_signed_in());
  }

  // Makes the process kept aside at `index` the current one, and the current one kept aside in
  // its place.
  void swap_with_aside(std::size_t index) {
    Launched& other = aside.at(index);
    std::swap(home, other.home);
    std::swap(log, other.log);
    std::swap(port, other.port);
    std::swap(pid, other.pid);
    std::swap(client, other.client);
  }

  // The process itself, then the sign-in (a new account the first time in a set-up, the same
  // one afterwards). Call under ASSERT_NO_FATAL_FAILURE.
  void start_signed_in() {
    const auto binary = test_support::built_executable();
    ASSERT_TRUE(binary) << binary.error().text;
    pid = start_serving(*binary, home, port, route_app_url ? route_app_url(app_url) : app_url,
                        leads_url.empty() ? PgServer::get().create_database("kv_exit_events_leads") : leads_url, log,
                        process_env);
    ASSERT_GT(pid, 0);
    client = std::make_unique<test_support::HostClient>(port, "tok");
    ASSERT_TRUE(wait_ready(30s)) << log_text();

    if (login.empty()) {
      static int accounts = 0;
      login = "exit" + std::to_string(::getpid()) + "-" + std::to_string(++accounts);
      ASSERT_NO_FATAL_FAILURE(add_admin_account(login, "Exit"));
    }
    std::string signed_in;
    ASSERT_NO_FATAL_FAILURE(exit_test::sign_in(*client, home, login, log, signed_in));
    tenant_id = json::parse(signed_in)["tenant"]["id"].get<std::string>();
  }

  // A webhook of the signed-in administrator for kEvent, made by create_webhook; its id.
  // Call under ASSERT_NO_FATAL_FAILURE.
  void create_webhook(const std::string& name, const std::string& url, std::string& id) {
    json request = {{"name", name}, {"url", url}, {"secret", "exit-secret"}, {"events", {kEvent}}};
    auto created = client->call("create_webhook", json{{"request", request}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    id = json::parse(created.body)["id"].get<std::string>();
  }

  // launch() and one webhook at the receiver. Call under ASSERT_NO_FATAL_FAILURE.
  void launch_signed_in() {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(create_webhook("Mirror", receiver->url(), webhook_id));
  }

  // One create_saved_search call of the current process: one event for each webhook.
  // Whether the receiver got the event of the search named `name`.
  bool received(const std::string& name) const {
    for (const auto& request : receiver->requests()) {
      auto envelope = json::parse(request.body, nullptr, false);
      if (!envelope.is_discarded() && envelope["data"]["name"] == name) return true;
    }
    return false;
  }

  test_support::HttpReply make_event(const std::string& name) {
    return client->call("create_saved_search", json{{"name", name}, {"filters", json::object()}}.dump());
  }

  // A webhook "Mirror" at a new receiver that answers 200, and an event delivered to it: the
  // webhook reads "success". Call under ASSERT_NO_FATAL_FAILURE.
  void webhook_reading_success() {
    receiver = std::make_unique<WebhookReceiver>(WebhookReceiver::Mode::Ok);
    ASSERT_EQ(receiver->error(), "");
    ASSERT_NO_FATAL_FAILURE(create_webhook("Mirror", receiver->url(), webhook_id));
    ASSERT_EQ(make_event("Before").status, 200);
    ASSERT_TRUE(receiver->wait_for(1, 20s)) << log_text();
    for (int i = 0; i < 200 && status_of(webhook_id) != "success"; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(status_of(webhook_id), "success");
  }

  // Whether a statement of the application database waits for a lock on `table` within 20 s.
  bool waits_for_lock_on(const std::string& table) const {
    for (int i = 0; i < 400; ++i) {
      if (PgServer::query_value(app_url, "SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = 'relation' "
                                         "AND relation = '" + table + "'::regclass")
              .value_or("0") != "0")
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A path the current process may write once, granted through the page's save dialog (the
  // process has no window). Call under ASSERT_NO_FATAL_FAILURE.
  void granted_path(const std::string& name, std::string& path) {
    test_support::EventReader page(port, "tok");
    ASSERT_TRUE(page.wait_connected(10s));
    auto asked = std::async(std::launch::async, [this] {
      return client->call("plugin:dialog|save", json{{"options", {{"defaultPath", "out.csv"}}}}.dump());
    });
    auto request = page.wait_for("dialog:request", 10s);
    ASSERT_TRUE(request);
    const auto event = json::parse(request->data);
    const auto folder = home / "out";
    std::filesystem::create_directories(folder);
    path = (folder / name).string();
    auto answered =
        client->call("dialog_answer", json{{"id", event["id"]}, {"nonce", event["nonce"]}, {"path", path}}.dump());
    ASSERT_EQ(answered.status, 200) << answered.body;
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(asked.get().body, json(path).dump());
  }

  // Whether a statement waits behind the transaction of `lock_pid` within 20 s.
  bool blocked_by_the_row_lock() const {
    for (int i = 0; i < 400; ++i) {
      if (PgServer::query_value(app_url, "SELECT count(*) FROM pg_stat_activity WHERE " + lock_pid +
                                             " = ANY(pg_blocking_pids(pid))")
              .value_or("0") != "0")
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The webhook's recorded outcome as PostgreSQL reads it.
  std::string status_of(const std::string& id) const {
    return PgServer::query_value(app_url, "SELECT COALESCE(last_status, 'none') FROM webhooks WHERE id = '" + id + "'")
        .value_or("?");
  }

  // The road's request, then its end within 15 s: the process gone with status 0, or the new
  // program started. Sets `took`. Call under ASSERT_NO_FATAL_FAILURE.
  void end_by(const Road& road, std::chrono::steady_clock::duration& took) {
    const auto start = std::chrono::steady_clock::now();
    if (road.restart) {
      auto r = client->call("plugin:process|restart");
      ASSERT_EQ(r.body, "null");
      bool restarted = false;
      while (!restarted && std::chrono::steady_clock::now() - start < 15s) {
        // The restarted program's first line.
        restarted = occurrences(log_text(), "Connecting to app + leads databases") >= 2;
        if (!restarted) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(restarted) << "not restarted 15 s after the request";
    } else {
      ASSERT_EQ(::kill(pid, road.signal), 0);
      ASSERT_NO_FATAL_FAILURE(reap(start + 15s));
    }
    took = std::chrono::steady_clock::now() - start;
  }

  // Another session's transaction holding what `sql` locked until reset.
  struct RowLock {
    std::shared_ptr<db::pg::Pool> pool;
    std::optional<db::pg::Transaction> tx;
  };
  // Call under ASSERT_NO_FATAL_FAILURE.
  void hold_lock(RowLock& lock, const std::string& sql, const db::pg::Params& params = {}) {
    auto pool = db::pg::Pool::open(app_url);
    ASSERT_TRUE(pool) << pool.error().message;
    lock.pool = *pool;
    auto began = lock.pool->begin();
    ASSERT_TRUE(began) << began.error().message;
    lock.tx.emplace(std::move(*began));
    ASSERT_TRUE(lock.tx->exec(sql, params));
  }
  // The tenant's webhook rows (FOR UPDATE), only those of `only` when given. Call under
  // ASSERT_NO_FATAL_FAILURE.
  void lock_webhook_rows(RowLock& lock, const std::vector<std::string>& only = {}) {
    std::string ids = "{";
    for (const auto& id : only) ids += (ids.size() > 1 ? "," : "") + id;
    hold_lock(lock,
              "SELECT id FROM webhooks WHERE tenant_id = $1 "
              "AND (cardinality($2::text[]) = 0 OR id = ANY($2::text[])) FOR UPDATE",
              db::pg::Params().add(tenant_id).add(ids + "}"));
  }

  // Waits for the process to end, until `deadline`; it must exit with status 0.
  void reap(std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the process is still running";
      std::this_thread::sleep_for(20ms);
    }
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // True while the current process has not ended.
  bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // create_saved_search `n` times: the two producers that wait for their own deliveries first
  // (the first one's delivery reached the receiver), then the rest, which wait in the webhook's queue. Gives the search ids of the answered calls.
  std::vector<std::string> make_events(std::size_t n) {
    std::vector<std::string> ids;
    const std::size_t arrived = receiver->count();
    waiting.push_back(std::async(std::launch::async, [this] { return make_event("Search 0"); }));
    EXPECT_TRUE(receiver->wait_for(arrived + 1, 20s)) << log_text();
    waiting.push_back(std::async(std::launch::async, [this] { return make_event("Search 1"); }));
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 2; i < n; ++i) {
      auto r = make_event("Search " + std::to_string(i));
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.status == 200) ids.push_back(json::parse(r.body)["id"].get<std::string>());
    }
    return ids;
  }

  // The receiver's count once it has not changed for a second.
  static std::size_t settled_count(const WebhookReceiver& at) {
    std::size_t seen = at.count();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(1s);
      if (at.count() == seen) break;
      seen = at.count();
    }
    return seen;
  }
  std::size_t settled_count() { return settled_count(*receiver); }

  // The lines that speak of a drop of this tenant's event at the webhook, naming both.
  std::vector<std::string> drop_lines(const std::string& text, const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& line : lines_of(text))
      if (line.find(kEvent) != std::string::npos && line.find(tenant_id) != std::string::npos &&
          line.find(id) != std::string::npos && line.find("not sent") != std::string::npos)
        out.push_back(line);
    return out;
  }
  std::vector<std::string> drop_lines(const std::string& text) const { return drop_lines(text, webhook_id); }

  // The application database's server; a test may set its own before SetUp.
  PgServer* app_server = &PgServer::get();
  // What the process is given for the application database, when set (e.g. through a relay).
  std::function<std::string(const std::string&)> route_app_url;
  // The leads database the next process is given; an empty one of its own when empty.
  std::string leads_url;
  // What the next process started is given beside its usual environment.
  std::vector<std::string> process_env;

  std::unique_ptr<WebhookReceiver> receiver;
  std::filesystem::path home;
  std::string log, app_url, tenant_id, webhook_id, login;
  // The server process of a lock a test holds, which blocked_by_the_row_lock() waits behind.
  std::string lock_pid;
  int port = 0, pid = -1, launches = 0;
  std::unique_ptr<test_support::HostClient> client;
  std::vector<Launched> aside;
  std::vector<std::future<test_support::HttpReply>> waiting;
};

// Eight webhooks at receivers that answer in 0.2 s, and 40 events for each made at once: the
// road's end leaves most of them undelivered. Once the process is gone (or has restarted, and
// again once the new program stopped), every webhook whose receiver got fewer events than were
// made for it reads "failed".
class LostEvents : public ExitEvents, public ::testing::WithParamInterface<Road> {
 protected:
  static constexpr std::size_t kWebhooks = 8, kCallers = 8, kEvents = 40;

  // A fresh signed-in process with the webhooks and every event made (each call answered),
  // then `before_exit`, and the road's end `into_delivery` after a delivery reached its
  // receiver (so that it ends during the exit). Call under ASSERT_NO_FATAL_FAILURE.
  void end_with_deliveries_left(const std::function<void()>& before_exit, std::chrono::milliseconds into_delivery) {
    ASSERT_NO_FATAL_FAILURE(launch());
    receivers.clear();
    ids.assign(kWebhooks, "");
    for (std::size_t i = 0; i < kWebhooks; ++i) {
      receivers.push_back(std::make_unique<WebhookReceiver>());
      ASSERT_EQ(receivers.back()->error(), "");
      receivers.back()->set_delay(200ms);
      ASSERT_NO_FATAL_FAILURE(create_webhook("Hook " + std::to_string(i), receivers.back()->url(), ids[i]));
    }
    std::atomic<std::size_t> answered = 0;
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        for (std::size_t k = c; k < kEvents; k += kCallers)
          if (make_event("Lost " + std::to_string(k)).status == 200) ++answered;
      });
    for (auto& t : callers) t.join();
    made = answered;
    ASSERT_EQ(made, kEvents) << log_text();
    ASSERT_NO_FATAL_FAILURE(before_exit());
    auto arrived = [this] {
      std::size_t n = 0;
      for (const auto& r : receivers) n += r->count();
      return n;
    };
    const std::size_t before = arrived();
    for (int i = 0; i < 500 && arrived() == before; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(into_delivery);
    exit_began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    ASSERT_NO_FATAL_FAILURE(end_by(GetParam(), took));
  }

  // Every webhook whose receiver got fewer than the events made reads "failed"; at least one did.
  void expect_losses_read_failed(const char* when) {
    std::size_t losers = 0;
    for (std::size_t i = 0; i < kWebhooks; ++i) {
      const std::size_t got = receivers[i]->count();
      if (got >= made) continue;
      ++losers;
      EXPECT_EQ(status_of(ids[i]), "failed") << when << ": webhook " << i << " got " << got << " of " << made;
    }
    EXPECT_GT(losers, 0u) << when << ": every event was delivered before the end";
  }

  // After a restart, the new program (once it answers) ends by SIGTERM; its webhooks still read
  // as they did. Call under ASSERT_NO_FATAL_FAILURE.
  void stop_restarted() {
    if (!GetParam().restart) return;
    EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(reap(std::chrono::steady_clock::now() + 15s));
    std::this_thread::sleep_for(1s);
    expect_losses_read_failed("after the new program stopped");
  }

  std::vector<std::unique_ptr<WebhookReceiver>> receivers;
  std::vector<std::string> ids;
  std::size_t made = 0;
  std::chrono::steady_clock::time_point exit_began;
};

}  // namespace exit_test
