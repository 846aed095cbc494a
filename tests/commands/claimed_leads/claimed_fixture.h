// Shared set-up of the pipeline tests: the application database of this binary, its own
// catalogue (with leads added per test in private id ranges), an AppState on a shell::App with
// the pipeline commands registered, and signed-in members of fresh tenants.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "../../db/leads_db/catalogue_fixture.h"
#include "app/app_state.h"
#include "codec/json.h"
#include "commands/claimed_leads.h"
#include "commands/saved_searches.h"
#include "core/uuid.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "support/session.h"

namespace claimed_fixture {

using users_fixture::exec;
using users_fixture::value;

struct Member {
  std::string tenant_id;
  std::string user_id;
  std::string subject;
};

inline Member add_member() {
  Member m;
  m.tenant_id = users_fixture::add_tenant();
  m.user_id = users_fixture::add_user({.tenant_id = m.tenant_id});
  m.subject = "auth0|" + m.user_id;
  users_fixture::add_mapping(m.subject, "user", m.user_id);
  return m;
}

inline void sign_in(const Member& m) { test_support::sign_in(m.subject); }
using test_support::sign_out;

// Runs SQL on the catalogue as its owner; a failure is a test failure.
inline void catalogue_exec(const std::string& sql) {
  auto r = test_support::PgServer::exec(leads_fixture::catalogue().owner_url, sql);
  if (!r) ADD_FAILURE() << r.error().text << "\n  in: " << sql;
}

// A catalogue lead whose defendant (person id = lead id) and plaintiff (lead id + 1) carry
// every contact field.
struct CatalogueLead {
  std::int64_t id;
  std::string docket_number;
  std::string filing_date = "2023-03-15";
  std::string phase = "complete";
};

inline void add_catalogue_leads(const std::vector<CatalogueLead>& leads) {
  std::string sql;
  for (const auto& l : leads) {
    sql += fmt::format(
        "INSERT INTO persons (id, given_name, surname, is_organization, phone, email, street, city, state, zip, "
        "validated_street) VALUES ({0}, 'Dee', 'Fendant', false, '555-0101', 'dee@example.test', '1 Main St', "
        "'Erie', 'PA', '16501', '1 MAIN ST'), ({1}, 'Pla', 'Intiff', false, '555-0202', 'pla@example.test', NULL, "
        "NULL, NULL, NULL, NULL);\n"
        "INSERT INTO leads (id, docket_number, case_type, filing_date, county, defendant_id, plaintiff_id, "
        "phase1_status) VALUES ({2}, '{3}', 'Criminal', '{4}', 'Testcounty', {0}, {1}, '{5}');\n",
        l.id * 2, l.id * 2 + 1, l.id, l.docket_number, l.filing_date, l.phase);
  }
  catalogue_exec(sql);
}

inline std::string rejection(const std::string& text) { return codec::dump(codec::Json(text)); }

class CommandsTest : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    ASSERT_EQ(leads_fixture::catalogue().error, "");
    auto state = std::make_shared<AppState>();
    state->app_db = users_fixture::shared_db().app;
    state->leads_db = leads_fixture::catalogue().db;
    keys_dir = std::filesystem::temp_directory_path() / ("kv_claimed_keys_" + core::random_uuid());
    std::filesystem::create_directories(keys_dir);
    state->keystore = keystore::Keystore::open(keys_dir.string());
    state->webhook_client = std::make_shared<webhooks::WebhookDispatcher>();
    app.manage(state);
    commands::register_claimed_leads_commands(d);
    commands::register_saved_searches_commands(d);
  }
  void TearDown() override {
    sign_out();
    std::error_code ec;
    std::filesystem::remove_all(keys_dir, ec);
  }
  // The answer of a call that must succeed, parsed.
  codec::Json ok(std::string_view command, std::string_view args) {
    auto r = d.call(command, args);
    EXPECT_TRUE(r.ok) << command << " " << args << ": " << r.body;
    return r.ok ? codec::Json::parse(r.body) : codec::Json();
  }
  // The error text of a call that must fail.
  std::string error(std::string_view command, std::string_view args) {
    auto r = d.call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args << ": " << r.body;
    auto j = codec::Json::parse(r.body);
    return j.is_string() ? j.get<std::string>() : r.body;
  }

  std::filesystem::path keys_dir;
  shell::App app{4};
  shell::Dispatcher d{app};
};

}  // namespace claimed_fixture
