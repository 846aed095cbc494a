// Shared set-up of the sign-in tests: one real test provider for the whole binary, a fresh
// application database per test, the session commands on a dispatcher, and a browser stand-in
// ($BROWSER records the address it is asked to open; the test then signs in with curl and
// sends the redirect to the loopback catcher, as a browser would). The catcher listens on the
// callback port the provider registered, never on the default one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "auth/session.h"
#include "commands/auth.h"
#include "support/oidc_provider.h"
#include "support/pg_server.h"
#include "support/invoke.h"

namespace auth_test {

using namespace std::chrono_literals;
using nlohmann::json;

// The options the binary's provider starts with: a test binary may change them before the
// provider's first use.
inline test_support::OidcOptions& provider_options() {
  static test_support::OidcOptions options;
  return options;
}

inline test_support::OidcProvider* provider() {
  static std::unique_ptr<test_support::OidcProvider> p = [] {
    auto started = test_support::OidcProvider::start(provider_options());
    if (!started) {
      ADD_FAILURE() << started.error().text;
      return std::unique_ptr<test_support::OidcProvider>();
    }
    return std::move(*started);
  }();
  return p.get();
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(provider(), nullptr);
    ASSERT_TRUE(test_support::PgServer::get().available()) << test_support::PgServer::get().start_error();
    ASSERT_TRUE(provider()->reset());
    dir = std::filesystem::temp_directory_path() / ("kv-auth-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    opened = dir / "opened.txt";
    std::filesystem::remove(opened);
    auto script = dir / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("BROWSER", script.c_str(), 1);
    ::setenv("SSL_CERT_FILE", provider()->ca_file().c_str(), 1);
    ::setenv("AUTH0_DOMAIN", provider()->domain().c_str(), 1);
    ::setenv("AUTH0_CLIENT_ID", provider()->options().client_id.c_str(), 1);
    ::setenv("CLAIMS_NAMESPACE", provider()->options().claims_namespace.c_str(), 1);
    ::setenv("KESTRELVANE_CALLBACK_PORT", std::to_string(provider()->callback_port()).c_str(), 1);
    ::unsetenv("AUTH0_AUDIENCE");

    db_url = test_support::PgServer::get().create_database("kv_auth");
    auto db = db::app_db::init_app_database(db_url);
    ASSERT_TRUE(db) << db.error().text();
    state = std::make_shared<AppState>();
    state->app_db = *db;
    state->auth = std::make_shared<auth::AuthManager>(auth::AuthConfig::from_env());
    app.manage(state);
    commands::register_auth_commands(d);
    auth::SessionSlot::instance().take();
  }
  void TearDown() override {
    auth::SessionSlot::instance().take();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  const auth::AuthConfig& config() { return state->auth->config; }
  // The loopback catcher's address, as the provider redirects to it.
  std::string callback() { return provider()->redirect_uri(); }
  std::string ns() { return provider()->options().claims_namespace; }

  // Runs a command on the worker pool; the reply arrives through the future.
  std::future<shell::Reply> invoke(const std::string& name) { return test_support::invoke(d, name); }
  shell::Reply call(const std::string& name) {
    auto f = invoke(name);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << name;
    return f.get();
  }

  // The n-th address (from 1) that the sign-in asked the browser to open.
  std::string wait_opened(std::size_t n = 1) {
    for (int i = 0; i < 400; ++i) {
      std::istringstream lines(read_all(opened));
      std::vector<std::string> all;
      for (std::string l; std::getline(lines, l);) all.push_back(l);
      if (all.size() >= n) return all[n - 1];
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the sign-in page was not opened";
    return "";
  }

  // An account on the provider with these claims (a JSON object).
  void account(const std::string& login, const json& claims) {
    ASSERT_TRUE(provider()->add_account(login, "pw-" + login, claims.dump()));
  }

  // auth_login from start to end, signing in as `login`; gives the command's reply.
  shell::Reply login_as(const std::string& login) {
    auto reply = invoke("auth_login");
    std::string url = wait_opened();
    auto callback = provider()->sign_in(url, login, "pw-" + login);
    EXPECT_TRUE(callback) << (callback ? "" : callback.error().text);
    if (callback) {
      EXPECT_EQ(test_support::http_get_status(*callback), 200) << *callback;
    }
    EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
    return reply.get();
  }

  // Waits until some statement of this test's database waits for a lock of this type
  // ("advisory", "relation"); false after 20 s.
  bool someone_waits_for(const std::string& locktype) {
    for (int i = 0; i < 400; ++i) {
      auto rows = state->app_db.pool->exec(
          "SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = $1 "
          "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
          db::pg::Params().add(locktype));
      if (rows && rows->raw(0, 0) != "0") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  json requests() {
    auto r = provider()->requests();
    EXPECT_TRUE(r);
    return r ? json::parse(*r) : json();
  }

  std::filesystem::path dir, opened;
  std::string db_url;
  shell::App app{4};
  shell::Dispatcher d{app};
  std::shared_ptr<AppState> state;
};

}  // namespace auth_test
