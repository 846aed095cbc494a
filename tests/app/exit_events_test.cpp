// The real executable in --serve mode, signed in through the test provider, with one webhook
// whose receiver holds every delivery: the events past the producers that wait stay queued.
// Each way the process ends (SIGTERM, SIGINT, the restart) records them as failed deliveries on
// the webhook within the exit deadline, with the database answering and with the webhook rows
// locked by another session; with many webhooks at receivers that answer, every webhook that
// lost events reads "failed" once the process has ended, also when its row was locked over the
// exit; and an event that waited in the queue reaches its receiver with the time it was made.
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

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::PgServer;
using test_support::WebhookReceiver;

namespace {

constexpr std::string_view kEvent = "saved_search_created";

// The sign-in tests' provider, one for the whole binary.
using auth_test::provider;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool says_not_recorded(const std::string& line) {
  return std::regex_search(line, std::regex("not recorded", std::regex::icase));
}
// A line that claims a record: "recorded" with no "not" before it.
bool says_recorded(const std::string& line) {
  return std::regex_search(line, std::regex("recorded", std::regex::icase)) && !says_not_recorded(line);
}

// "2026-05-01T10:00:00.123+00:00" as a time point; only the UTC offset is accepted.
std::optional<std::chrono::system_clock::time_point> utc_time(const std::string& text) {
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

struct Road {
  const char* name;
  bool restart;
  int signal;
};
constexpr Road kRoads[] = {{"SIGTERM", false, SIGTERM}, {"SIGINT", false, SIGINT}, {"restart", true, 0}};
void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class ExitEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
    ASSERT_NE(provider(), nullptr);
    ASSERT_TRUE(provider()->reset());
    receiver = std::make_unique<WebhookReceiver>(WebhookReceiver::Mode::Hang);
    ASSERT_EQ(receiver->error(), "");
    home = std::filesystem::temp_directory_path() / ("kv-exit-events-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    log = (home / "app.log").string();
    port = test_support::unused_port();
    app_url = PgServer::get().create_database("kv_exit_events_app");
  }
  void TearDown() override {
    waiting.clear();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(home);
  }

  std::string log_text() const { return test_support::read_text_file(log); }

  bool wait_ready(std::chrono::seconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      if (client->call("get_backend_status").body.find("\"ready\"") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Starts the process (after the first launch of the test, in a fresh set-up) and signs in as
  // an administrator of a new tenant. Call under ASSERT_NO_FATAL_FAILURE.
  void launch() {
    if (launches++ > 0) {
      TearDown();
      ASSERT_NO_FATAL_FAILURE(SetUp());
    }
    const auto binary = test_support::built_executable();
    ASSERT_TRUE(binary) << binary.error().text;
    const auto opened = home / "opened.txt";
    const auto script = home / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto& oidc = *provider();
    pid = test_support::spawn(
        {*binary, "--serve"},
        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "KESTRELVANE_PORT=" + std::to_string(port), "KESTRELVANE_HOST_TOKEN=tok", "APP_DATABASE_URL=" + app_url,
         "LEADS_DATABASE_URL=" + PgServer::get().create_database("kv_exit_events_leads"),
         "AUTH0_DOMAIN=" + oidc.domain(), "AUTH0_CLIENT_ID=" + oidc.options().client_id,
         "CLAIMS_NAMESPACE=" + oidc.options().claims_namespace,
         "KESTRELVANE_CALLBACK_PORT=" + std::to_string(oidc.callback_port()), "SSL_CERT_FILE=" + oidc.ca_file(),
         "BROWSER=" + script.string(), "MASTER_ENCRYPTION_KEY=a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s="},
        log);
    ASSERT_GT(pid, 0);
    client = std::make_unique<test_support::HostClient>(port, "tok");
    ASSERT_TRUE(wait_ready(30s)) << log_text();

    static int launches = 0;
    const std::string login = "exit" + std::to_string(::getpid()) + "-" + std::to_string(++launches);
    const std::string ns = oidc.options().claims_namespace;
    json claims = {{"email", login + "@example.com"}, {"email_verified", true}, {"given_name", "Ada"},
                   {"family_name", "Exit"}, {ns + "/roles", {"admin"}}, {ns + "/metadata", json::object()}};
    ASSERT_TRUE(provider()->add_account(login, "pw-" + login, claims.dump()));
    auto reply = std::async(std::launch::async, [this] { return client->call("auth_login"); });
    std::string address;
    for (int i = 0; i < 400 && address.empty(); ++i) {
      address = lines_of(test_support::read_text_file(opened)).empty() ? "" : lines_of(test_support::read_text_file(opened))[0];
      if (address.empty()) std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(address.empty()) << log_text();
    auto callback = provider()->sign_in(address, login, "pw-" + login);
    ASSERT_TRUE(callback) << callback.error().text;
    ASSERT_EQ(test_support::http_get_status(*callback), 200);
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    auto signed_in = reply.get();
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    tenant_id = json::parse(signed_in.body)["tenant"]["id"].get<std::string>();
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

  // Another session's transaction holding the tenant's webhook rows (FOR UPDATE) until reset.
  struct RowLock {
    std::shared_ptr<db::pg::Pool> pool;
    std::optional<db::pg::Transaction> tx;
  };
  // Call under ASSERT_NO_FATAL_FAILURE.
  void lock_webhook_rows(RowLock& lock) {
    auto pool = db::pg::Pool::open(app_url);
    ASSERT_TRUE(pool) << pool.error().message;
    lock.pool = *pool;
    auto began = lock.pool->begin();
    ASSERT_TRUE(began) << began.error().message;
    lock.tx.emplace(std::move(*began));
    ASSERT_TRUE(lock.tx->exec("SELECT id FROM webhooks WHERE tenant_id = $1 FOR UPDATE", db::pg::Params().add(tenant_id)));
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

  // create_saved_search `n` times: the two producers that wait for their own deliveries first
  // (the first one's delivery reached the receiver), then the rest, which wait in the webhook's queue. Gives the search ids of the answered calls.
  std::vector<std::string> make_events(std::size_t n) {
    std::vector<std::string> ids;
    auto create = [this](std::size_t i) {
      return client->call("create_saved_search", json{{"name", "Search " + std::to_string(i)}, {"filters", json::object()}}.dump());
    };
    waiting.push_back(std::async(std::launch::async, create, 0));
    EXPECT_TRUE(receiver->wait_for(1, 20s)) << log_text();
    waiting.push_back(std::async(std::launch::async, create, 1));
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 2; i < n; ++i) {
      auto r = create(i);
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.status == 200) ids.push_back(json::parse(r.body)["id"].get<std::string>());
    }
    return ids;
  }

  // The receiver's count once it has not changed for a second.
  std::size_t settled_count() {
    std::size_t seen = receiver->count();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(1s);
      if (receiver->count() == seen) break;
      seen = receiver->count();
    }
    return seen;
  }

  // The lines that speak of a drop of this tenant's event at its webhook, naming both.
  std::vector<std::string> drop_lines(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& line : lines_of(text))
      if (line.find(kEvent) != std::string::npos && line.find(tenant_id) != std::string::npos &&
          line.find(webhook_id) != std::string::npos && line.find("not sent") != std::string::npos)
        out.push_back(line);
    return out;
  }

  std::unique_ptr<WebhookReceiver> receiver;
  std::filesystem::path home;
  std::string log, app_url, tenant_id, webhook_id;
  int port = 0, pid = -1, launches = 0;
  std::unique_ptr<test_support::HostClient> client;
  std::vector<std::future<test_support::HttpReply>> waiting;
};

constexpr std::size_t kMade = 14;

class ExitRoads : public ExitEvents {
 protected:
  // A fresh signed-in process (after the first road) with kMade events made, those the receiver
  // did not get queued; then `before_exit`, the road's request and its end within 5 s: the
  // process gone with status 0, or the new program started. Sets `received` and `exit_log`
  // (what was written from the request on). Call under ASSERT_NO_FATAL_FAILURE.
  void end_with_events_queued(const Road& road, const std::function<void()>& before_exit) {
    ASSERT_NO_FATAL_FAILURE(launch_signed_in());
    ASSERT_EQ(make_events(kMade).size(), kMade - 2);
    received = settled_count();
    ASSERT_LT(received, kMade) << "no event stayed queued";
    ASSERT_NO_FATAL_FAILURE(before_exit());
    const std::size_t before = log_text().size();
    std::chrono::steady_clock::duration took{};
    ASSERT_NO_FATAL_FAILURE(end_by(road, took));
    EXPECT_LT(took, 5s);
    exit_log = log_text().substr(before);
    EXPECT_EQ(exit_log.find("exit-secret"), std::string::npos);
  }

  std::size_t received = 0;
  std::string exit_log;
};

TEST_F(ExitRoads, EveryRoadRecordsTheQueuedEventsAsFailed) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    ASSERT_NO_FATAL_FAILURE(end_with_events_queued(road, [] {}));
    if (road.restart) {
      EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
    }
    EXPECT_EQ(status_of(webhook_id), "failed") << exit_log;
    EXPECT_GE(drop_lines(exit_log).size(), kMade - received) << exit_log;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(receiver->count(), received) << "a dropped event was delivered after all";
  }
}

// Another session holds the webhook's row: no record can be written, and the process still ends
// (or starts the new program) within the exit deadline, each event with a line that says it was
// not recorded and none that says it was.
TEST_F(ExitRoads, WithTheWebhookRowsLockedEveryRoadEndsInTimeAndSaysNothingWasRecorded) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    RowLock lock;
    ASSERT_NO_FATAL_FAILURE(end_with_events_queued(road, [&] { lock_webhook_rows(lock); }));
    std::size_t not_recorded = 0;
    for (const auto& line : drop_lines(exit_log)) {
      EXPECT_FALSE(says_recorded(line)) << line;
      if (says_not_recorded(line)) ++not_recorded;
    }
    EXPECT_GE(not_recorded, kMade - received) << exit_log;
    lock.tx.reset();
    if (road.restart) {
      EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
    }
  }
}

// With the webhook rows locked the restart's close lasts past its records' share of the exit
// deadline; SIGTERM or SIGINT 500 ms into it ends the process (the same pid, status 0) within
// the deadline instead of starting the new program, each queued event still with its line that
// says it was not recorded, and nothing serves the port afterwards.
TEST_F(ExitRoads, AStopSignalDuringTheRestartsCloseEndsTheProcess) {
  const Road* first = kRoads;
  for (const Road& road : kRoads) {
    if (road.restart) continue;
    SCOPED_TRACE(road.name);
    if (&road != first) {
      TearDown();
      ASSERT_NO_FATAL_FAILURE(SetUp());
    }
    ASSERT_NO_FATAL_FAILURE(launch_signed_in());
    ASSERT_EQ(make_events(kMade).size(), kMade - 2);
    received = settled_count();
    ASSERT_LT(received, kMade) << "no event stayed queued";
    RowLock lock;
    ASSERT_NO_FATAL_FAILURE(lock_webhook_rows(lock));
    const std::size_t before = log_text().size();

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client->call("plugin:process|restart").body, "null");
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(pid, road.signal), 0);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, 15s) << "still running 15 s after the restart\n" << log_text();
      std::this_thread::sleep_for(20ms);
    }
    pid = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    exit_log = log_text().substr(before);
    // The new program's main thread says this before it looks for a stop signal.
    EXPECT_EQ(occurrences(log_text(), "Kestrelvane Browser is serving on"), 1u) << "the new program started";
    std::size_t not_recorded = 0;
    for (const auto& line : drop_lines(exit_log)) {
      EXPECT_FALSE(says_recorded(line)) << line;
      if (says_not_recorded(line)) ++not_recorded;
    }
    EXPECT_GE(not_recorded, kMade - received) << exit_log;
    EXPECT_EQ(client->call("get_backend_status").status, 0) << "something still serves the port";
  }
}

// Eight webhooks at receivers that answer in 0.2 s, and 40 events for each made at once: the
// road's end leaves most of them undelivered. Once the process is gone (or has restarted, and
// again once the new program stopped), every webhook whose receiver got fewer events than were
// made for it reads "failed", also after a pause in which a late write would land; and so it
// does when another session held the webhook rows over the exit and let them go afterwards.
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
        for (std::size_t k = c; k < kEvents; k += kCallers) {
          auto r = client->call("create_saved_search", json{{"name", "Lost " + std::to_string(k)}, {"filters", json::object()}}.dump());
          if (r.status == 200) ++answered;
        }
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
};

// Each round ends at another moment of a 0.2 s delivery.
TEST_P(LostEvents, EveryWebhookThatLostEventsReadsFailed) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(end_with_deliveries_left([] {}, std::chrono::milliseconds(90 + 30 * round)));
    std::this_thread::sleep_for(2s);
    expect_losses_read_failed("after the end");
    ASSERT_NO_FATAL_FAILURE(stop_restarted());
  }
}

TEST_P(LostEvents, WithTheRowsLockedOverTheExitEveryWebhookThatLostEventsReadsFailedOnceTheLockGoes) {
  RowLock lock;
  ASSERT_NO_FATAL_FAILURE(end_with_deliveries_left([&] { lock_webhook_rows(lock); }, 100ms));
  lock.tx.reset();
  std::this_thread::sleep_for(3s);
  expect_losses_read_failed("after the lock went");
  ASSERT_NO_FATAL_FAILURE(stop_restarted());
}

INSTANTIATE_TEST_SUITE_P(EachRoad, LostEvents, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// Deliveries of 2 s each: the events past the waiting producers wait in the queue and still
// carry the time their command made them, not the time they were sent.
TEST_F(ExitEvents, AQueuedEventCarriesTheTimeItWasMade) {
  receiver->set_mode(WebhookReceiver::Mode::Ok);
  receiver->set_delay(2s);
  ASSERT_NO_FATAL_FAILURE(launch_signed_in());
  struct Made {
    std::chrono::system_clock::time_point asked, answered;
  };
  std::map<std::string, Made> made;
  std::mutex m;
  std::vector<std::thread> callers;
  constexpr std::size_t kMade = 8;
  for (std::size_t i = 0; i < kMade; ++i) {
    callers.emplace_back([&, i] {
      const auto asked = std::chrono::system_clock::now();
      auto r = client->call("create_saved_search", json{{"name", "Timed " + std::to_string(i)}, {"filters", json::object()}}.dump());
      const auto answered = std::chrono::system_clock::now();
      std::lock_guard lock(m);
      if (r.status == 200) made[json::parse(r.body)["id"].get<std::string>()] = {asked, answered};
    });
    if (i < 2) std::this_thread::sleep_for(300ms);
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(made.size(), kMade);
  ASSERT_TRUE(receiver->wait_for(kMade, 60s)) << receiver->count() << "\n" << log_text();

  const auto steady_now = std::chrono::steady_clock::now();
  const auto system_now = std::chrono::system_clock::now();
  std::size_t waited = 0;
  for (const auto& request : receiver->requests()) {
    auto envelope = json::parse(request.body);
    const std::string id = envelope["data"]["search_id"].get<std::string>();
    ASSERT_EQ(made.count(id), 1u) << request.body;
    auto at = utc_time(envelope["timestamp"].get<std::string>());
    ASSERT_TRUE(at) << request.body;
    EXPECT_GE(*at, made[id].asked - 1s) << request.body;
    EXPECT_LE(*at, made[id].answered + 1s) << request.body;
    const auto arrived = system_now - (steady_now - request.at);
    if (arrived - *at > 1500ms) ++waited;
  }
  EXPECT_GT(waited, 0u) << "no event waited in the queue";
}

}  // namespace
