// Shared set-up of the team command tests: the profile, organisation and invitation commands
// on a dispatcher over the shared application database, people with memberships and
// identity mappings, and a session set straight in the process-wide slot.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "app/app_state.h"
#include "codec/json.h"
#include "commands/invitations.h"
#include "commands/organizations.h"
#include "commands/profile.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "support/session.h"

namespace teams_test {

using namespace users_fixture;
using json = nlohmann::ordered_json;

struct Person {
  std::string id;
  std::string sub;
  std::string email;
  std::string tenant_id;  // current tenant
};

inline void sign_in(const Person& p, bool email_verified = true) {
  test_support::sign_in(p.sub, p.email, email_verified);
}
using test_support::sign_out;

// A reply as JSON: the result, or the error text as a JSON string.
struct Answer {
  bool ok = false;
  json body;
  std::string error() const { return ok ? std::string("(ok) ") + body.dump() : body.get<std::string>(); }
};

class TeamsTest : public RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    state = std::make_shared<AppState>();
    state->app_db = shared_db().app;
    key_dir = std::filesystem::temp_directory_path() / ("kv-teams-" + std::to_string(::getpid()));
    std::filesystem::create_directories(key_dir);
    state->keystore = keystore::Keystore::open(key_dir.string());
    app.manage(state);
    commands::register_profile_commands(d);
    commands::register_organization_commands(d);
    commands::register_invitation_commands(d);
    sign_out();
  }
  void TearDown() override { sign_out(); }

  Answer call(const std::string& name, const json& args = json::object()) {
    auto r = d.call(name, args.dump());
    return {r.ok, json::parse(r.body)};
  }
  // The result of a call that must succeed.
  json ok(const std::string& name, const json& args = json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << ": " << a.error();
    return a.ok ? a.body : json();
  }
  std::string error(const std::string& name, const json& args = json::object()) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args.dump() << ": " << a.body.dump();
    return a.ok ? std::string() : a.body.get<std::string>();
  }

  // A user whose current tenant is `tenant`, with a primary membership there in `role`; the
  // users row keeps its own role (row.role).
  Person person(const std::string& tenant, std::string role = "member", UserRow row = {}) {
    row.tenant_id = tenant;
    Person p;
    p.id = add_user(row);
    p.tenant_id = tenant;
    p.sub = "idp|" + p.id;
    p.email = value("SELECT email FROM users WHERE id = $1", db::pg::Params().add(p.id));
    add_member(p.id, tenant, role, true);
    add_mapping(p.sub, "user", p.id);
    return p;
  }

  std::shared_ptr<AppState> state;
  std::filesystem::path key_dir;
  shell::App app{4};
  shell::Dispatcher d{app};
};

}  // namespace teams_test
