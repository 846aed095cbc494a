// The skewed desktop itself: run only as the child of run_on_desktop (skipped otherwise).
#include <cstdlib>

#include "app/app_state.h"
#include "commands/analytics.h"
#include "commands/auth.h"
#include "commands/claimed_leads.h"
#include "commands/invitations.h"
#include "commands/operator.h"
#include "commands/presort.h"
#include "commands/storage.h"
#include "desktop.h"
#include "shell/dispatcher.h"
#include "shell/file_grants.h"

namespace {

using skewed_desktop::json;

// Replays a JSON script of commands in this process and writes the answers to one JSON file for
// the parent. The test connects to the databases the script names and registers the command
// families on one dispatcher. For each call in turn it replaces or clears the process-wide
// session, grants a path if one is given, runs the command and waits for the call's query. Calls
// therefore share stored rows, but no identity carries over.
void sign_in_as(const std::string& subject, const std::string& email) {
  if (subject.empty()) {
    auth::SessionSlot::instance().take();
    return;
  }
  auth::AuthSession s;
  s.access_token = "access";
  // Counted from this process's own clock, so the session is an hour from expiry whatever the
  // skew.
  s.expires_at = auth::unix_now() + 3600;
  s.claims.sub = subject;
  if (!email.empty()) {
    s.claims.email = email;
    s.claims.email_verified = true;
  }
  auth::SessionSlot::instance().store(std::move(s));
}

// Polls until the query answers true, at most 60 s.
bool wait_until(db::pg::Pool& pool, const std::string& sql) {
  for (int i = 0; i < 600; ++i) {
    auto rows = pool.exec(sql);
    // A failed query, no row or a null counts as not yet; "t" is PostgreSQL's text for true.
    if (rows && rows->size() > 0 && !rows->is_null(0, 0) && rows->raw(0, 0) == "t") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(SkewedDesktopChild, RunsTheCalls) {
  const char* calls_file = std::getenv(skewed_desktop::kCallsVariable);
  if (!calls_file) GTEST_SKIP() << "runs only as the child of run_on_desktop";
  // Read before any connecting, because the parent subtracts its own start time and slow set-up
  // would pass for skew.
  const auto clock = core::now_rfc3339();
  const auto script = json::parse(test_support::read_text_file(calls_file));

  auto state = std::make_shared<AppState>();
  auto app_db = db::app_db::init_app_database(script["app_db"].get<std::string>());
  ASSERT_TRUE(app_db) << app_db.error().text();
  state->app_db = std::move(*app_db);
  auto leads_db = db::leads_db::LeadsDatabase::connect(script["leads_db"].get<std::string>());
  ASSERT_TRUE(leads_db) << leads_db.error().detail;
  state->leads_db = std::move(*leads_db);
  const auto keys = std::filesystem::path(::testing::TempDir()) / ("kv_skewed_keys_" + core::random_uuid());
  std::filesystem::create_directories(keys);
  state->keystore = keystore::Keystore::open(keys.string());
  state->webhook_client = std::make_shared<webhooks::WebhookDispatcher>();
  state->auth = std::make_shared<auth::AuthManager>(auth::AuthConfig{});

  json answers = json::array();
  {
    // The app and dispatcher end with this block, before the answers are written and the key
    // directory is removed.
    shell::App app{4};
    app.manage(state);
    shell::Dispatcher d{app};
    commands::register_auth_commands(d);
    commands::register_invitation_commands(d);
    commands::register_dev_commands(d);
    commands::register_analytics_commands(d);
    commands::register_claimed_leads_commands(d);
    commands::register_presort_commands(d);
    commands::register_storage_commands(d);
    for (const auto& call : script["calls"]) {
      sign_in_as(call["subject"].get<std::string>(), call["email"].get<std::string>());
      if (const auto path = call["granted_path"].get<std::string>(); !path.empty()) shell::file_grants().grant_once(path);
      auto r = d.call(call["command"].get<std::string>(), call["args"].dump());
      answers.push_back({{"ok", r.ok}, {"body", json::parse(r.body, nullptr, false)}});
      // A timeout does not stop the remaining calls, but the failed test makes the parent reject
      // the run.
      if (const auto until = call["until_sql"].get<std::string>(); !until.empty())
        EXPECT_TRUE(wait_until(*state->app_db.pool, until)) << call["command"] << ": never " << until;
    }
    auth::SessionSlot::instance().take();
  }
  std::ofstream(script["answers"].get<std::string>()) << json{{"clock", clock}, {"answers", answers}}.dump();
  std::error_code ec;
  std::filesystem::remove_all(keys, ec);
}

}  // namespace
