// Start-up against a real PostgreSQL: the status the page polls, the events it waits for,
// and the refusal of state commands until the state exists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/lib.h"
#include "db/app_db/mod.h"
#include "db/pg/pool.h"
#include "shell/host.h"
#include "support/cutting_proxy.h"
#include "support/host_client.h"
#include "support/pg_server.h"
#include "support/process.h"

using namespace std::chrono_literals;
using test_support::CuttingProxy;
using test_support::EventReader;
using test_support::HostClient;
using test_support::PgServer;

namespace {

const char* kNotManaged =
    R"("state not managed for field `state` on command `needs_state`. You must call `.manage()` before using this command")";

// One process start: its own App, command table, host and a page listening for events.
struct Launch {
  shell::App app{4};
  shell::Dispatcher d{app};
  std::unique_ptr<shell::Host> host;
  std::unique_ptr<HostClient> client;
  std::unique_ptr<EventReader> events;

  Launch() {
    app::register_commands(d);
    d.add("needs_state", shell::Mode::Task, [](shell::Invocation& in) -> kv::Result<codec::Json> {
      auto state = TRY(in.state<AppState>());
      return codec::Json(state->gender_db != nullptr);
    });
    auto h = shell::Host::start(d, app, {0, "t"});
    EXPECT_TRUE(h) << h.error().text;
    host = std::move(*h);
    client = std::make_unique<HostClient>(host->port(), "t");
    events = std::make_unique<EventReader>(host->port(), "t");
    EXPECT_TRUE(events->wait_connected(5s));
    for (int i = 0; i < 100 && app.events().subscribers() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  ~Launch() {
    events.reset();
    host.reset();
  }

  // Runs start-up with these settings and returns its event.
  std::optional<test_support::ReceivedEvent> start(const std::string& app_url, const std::string& leads_url) {
    ::setenv("APP_DATABASE_URL", app_url.c_str(), 1);
    ::setenv("LEADS_DATABASE_URL", leads_url.c_str(), 1);
    auto status = std::make_shared<BackendStatus>();
    app.manage(status);
    EXPECT_EQ(client->call("get_backend_status").body, R"({"status":"initializing","error":null})");
    EXPECT_EQ(client->call("needs_state").body, kNotManaged);
    std::thread([this, status] { app::backend_init_task(app, status); }).detach();
    for (int i = 0; i < 400; ++i) {
      if (auto e = events->wait_for("backend-ready", 25ms)) return e;
      if (auto e = events->wait_for("backend-init-failed", 25ms)) return e;
    }
    return std::nullopt;
  }
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::get().available()) << PgServer::get().start_error();
    data_home = std::filesystem::temp_directory_path() / ("kv-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_home);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(data_home); }
  std::filesystem::path data_home;
};

TEST_F(Startup, ReadyWithBothDatabases) {
  auto& pg = PgServer::get();
  Launch l;
  auto ev = l.start(pg.create_database("startup_app"), pg.create_database("startup_leads"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "backend-ready");
  EXPECT_EQ(ev->data, "null");
  EXPECT_EQ(l.client->call("get_backend_status").body, R"({"status":"ready","error":null})");
  EXPECT_EQ(l.client->call("needs_state").body, "true");
  auto dir = data_home / "com.kestrelvane.browser";
  EXPECT_TRUE(std::filesystem::exists(dir / "gender.db"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Startup, FailureTexts) {
  auto& pg = PgServer::get();
  std::string good = pg.create_database("startup_ok");
  std::string closed = PgServer::unreachable_url();
  std::string bad_login = pg.url("postgres");
  bad_login.replace(bad_login.find(pg.user() + ":"), pg.user().size(), "nobody");
  // A type where the schema makes a table: its index statement fails on the database's shape.
  std::string in_the_way = pg.create_database("startup_shape");
  ASSERT_TRUE(PgServer::exec(in_the_way, "CREATE TYPE zitadel_mappings AS (a int)"));
  struct Case {
    std::string label, app_url, leads_url, starts_with;
  } cases[] = {
      {"both absent: the application database's text", "", "", "Database error: invalid connection URL"},
      {"leads unreachable", good, closed, "Failed to connect to PostgreSQL leads database"},
      {"leads absent", good, "", "Failed to parse PostgreSQL leads database URL"},
      {"both unreachable: the application database's text", closed, closed, "Database error: "},
      {"login refused", bad_login, good, "Database error: "},
      {"a schema statement failed", in_the_way, good,
       "Database error: App schema version not written (1 statement(s) failed); retrying at next start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Launch l;
    auto ev = l.start(c.app_url, c.leads_url);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->name, "backend-init-failed");
    auto text = codec::parse(ev->data);
    ASSERT_TRUE(text && text->is_string()) << ev->data;
    EXPECT_EQ(text->as_string().rfind(c.starts_with, 0), 0u) << text->as_string();
    auto status = codec::parse(l.client->call("get_backend_status").body);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->find("status")->as_string(), "failed");
    EXPECT_EQ(status->find("error")->as_string(), text->as_string());
    EXPECT_EQ(l.client->call("needs_state").body, kNotManaged);
    // The test binary sits in a folder its user may write: a self-contained installation.
    EXPECT_EQ(l.client->call("get_installation_type").body, R"("appimage")");
  }
}

// The application database's connection cut while its schema is being set up: the start fails
// with the database error (the page offers its retry), and the next start is ready with the
// version written. A cut that falls on the pool's check between two statements loses nothing
// (the start is ready with the version written); the next mark is tried then.
TEST_F(Startup, AConnectionCutDuringTheSchemaSetUpFailsTheStart) {
  auto& pg = PgServer::get();
  const std::string leads_url = pg.create_database("startup_cut_leads");
  auto version = [](const std::string& url) {
    return PgServer::query_value(url, "SELECT coalesce(max(version), 0) FROM schema_metadata").value_or("?");
  };
  bool failed = false;
  // Past the connection's opening, well before the end of what the set-up sends.
  for (std::size_t kib = 8; kib <= 14 && !failed; kib += 2) {
    SCOPED_TRACE("cut after " + std::to_string(kib) + " KiB");
    const std::string app_url = pg.create_database("startup_cut_app");
    CuttingProxy proxy(pg.port(), kib * 1024);
    ASSERT_NE(proxy.port(), 0);
    auto at = app_url.find('@'), slash = app_url.find('/', at);
    const std::string cut_url =
        app_url.substr(0, at + 1) + "127.0.0.1:" + std::to_string(proxy.port()) + app_url.substr(slash);
    {
      Launch l;
      auto ev = l.start(cut_url, leads_url);
      ASSERT_TRUE(ev);
      EXPECT_TRUE(proxy.cut());
      auto status = codec::parse(l.client->call("get_backend_status").body);
      ASSERT_TRUE(status);
      if (ev->name == "backend-ready") {
        EXPECT_EQ(status->find("status")->as_string(), "ready");
        EXPECT_NE(version(app_url), "0") << "ready with the version unwritten";
        continue;
      }
      failed = true;
      EXPECT_EQ(ev->name, "backend-init-failed");
      auto text = codec::parse(ev->data);
      ASSERT_TRUE(text && text->is_string()) << ev->data;
      EXPECT_EQ(text->as_string().rfind("Database error: ", 0), 0u) << text->as_string();
      EXPECT_EQ(status->find("status")->as_string(), "failed");
      EXPECT_EQ(l.client->call("needs_state").body, kNotManaged);
      EXPECT_EQ(version(app_url), "0");
    }
    Launch again;
    auto ev = again.start(cut_url, leads_url);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->name, "backend-ready") << ev->data;
    EXPECT_NE(version(app_url), "0");
    EXPECT_EQ(PgServer::query_value(app_url, "SELECT count(*) FROM information_schema.columns "
                                             "WHERE table_name = 'storage_usage' AND column_name = 'change_number'")
                  .value_or("?"),
              "1");
  }
  EXPECT_TRUE(failed) << "no cut fell on a statement";
}

// The real executable in --serve mode on a version-4 application database whose tenants hold a
// write open past the statement timeout: the start fails with the server's text (the page's
// gate shows it), and the version stays 4. Once the write is gone, the restart the gate's Retry
// asks for brings a new process up that finishes the set-up; from the moment the restart was
// accepted, no status answer is the old process's failure.
TEST_F(Startup, AStatementTimeOutFailsTheStartAndTheRestartFinishes) {
  const auto built = test_support::built_executable();
  ASSERT_TRUE(built) << built.error().text;
  const std::string& binary = *built;
  auto& pg = PgServer::get();
  const std::string app_url = pg.create_database("startup_timeout_app");
  {
    auto db = db::app_db::init_app_database(app_url);
    ASSERT_TRUE(db) << db.error().text();
  }
  ASSERT_TRUE(PgServer::exec(app_url, "DROP TABLE storage_changes; DROP TABLE storage_processes;"
                                      "UPDATE schema_metadata SET version = 4"));
  auto version = [&] { return PgServer::query_value(app_url, "SELECT version FROM schema_metadata").value_or("?"); };
  auto holder = db::pg::Pool::open(app_url);
  ASSERT_TRUE(holder) << holder.error().message;
  auto tx = (*holder)->begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->exec("UPDATE tenants SET name = name WHERE id = 'global'"));

  const int port = test_support::unused_port();
  const std::string log = (data_home / "app.log").string();
  const int pid = test_support::spawn(
      {binary, "--serve"},
      {"HOME=" + data_home.string(), "XDG_DATA_HOME=" + (data_home / "data").string(),
       "KESTRELVANE_PORT=" + std::to_string(port), "KESTRELVANE_HOST_TOKEN=tok", "APP_DATABASE_URL=" + app_url,
       "LEADS_DATABASE_URL=" + pg.create_database("startup_timeout_leads"), "DATABASE_STATEMENT_TIMEOUT_SECONDS=2"},
      log);
  ASSERT_GT(pid, 0);
  struct Reaper {
    int pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  HostClient client(port, "tok");
  // The status once it is no longer "initializing" (or the last reply after 60 s).
  auto settled = [&] {
    test_support::HttpReply reply;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      reply = client.call("get_backend_status");
      if (reply.status == 200 && reply.body.find("\"initializing\"") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return reply;
  };

  auto failed = settled();
  ASSERT_EQ(failed.status, 200) << test_support::read_text_file(log);
  EXPECT_EQ(failed.body, R"({"status":"failed","error":"Database error: canceling statement due to statement timeout"})")
      << test_support::read_text_file(log);
  EXPECT_EQ(version(), "4");
  EXPECT_EQ(PgServer::query_value(app_url, "SELECT to_regclass('storage_changes') IS NULL").value_or("?"), "t");

  ASSERT_TRUE(tx->commit());
  auto restart = client.call("plugin:process|restart");
  ASSERT_EQ(restart.status, 200) << restart.body;
  EXPECT_EQ(restart.body, "null");
  // Asked at once, while the old process still serves: it reports nothing (a refusal, or the
  // new process answering already).
  auto right_after = client.call("get_backend_status");
  EXPECT_EQ(right_after.body.find("\"failed\""), std::string::npos) << "the old process answered its failure";
  if (right_after.status == 400) {
    EXPECT_EQ(right_after.body, R"("The application is restarting")");
  }
  auto ready = settled();
  EXPECT_EQ(ready.body, R"({"status":"ready","error":null})") << test_support::read_text_file(log);
  EXPECT_EQ(version(), "9");
}

TEST_F(Startup, UncreatableDataDirectoryFailsOnTheGenderDatabase) {
  auto& pg = PgServer::get();
  std::string blocker = (data_home / "file").string();
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);  // a file where a directory must go
  Launch l;
  auto ev = l.start(pg.create_database("startup_dd_app"), pg.create_database("startup_dd_leads"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "backend-init-failed");
  EXPECT_NE(ev->data.find("Failed to connect to local gender database"), std::string::npos) << ev->data;
}

}  // namespace
