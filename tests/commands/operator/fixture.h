// Shared set-up of the operator console tests: the dev_ commands on a dispatcher over the
// binary's application database, an operator account with a local user, a plain
// administrator, and sessions set straight in the process-wide slot.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "app/app_state.h"
#include "codec/json.h"
#include "commands/operator.h"
#include "core/uuid.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "support/session.h"

namespace dev_test {

using namespace users_fixture;
using json = nlohmann::ordered_json;

struct Person {
  std::string id;
  std::string sub;
  std::string email;
  std::string tenant_id;
};

struct Answer {
  bool ok = false;
  json body;
  std::string error() const { return ok ? std::string("(ok) ") + body.dump() : body.get<std::string>(); }
};

class DevTest : public RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    state = std::make_shared<AppState>();
    state->app_db = shared_db().app;
    app.manage(state);
    commands::register_dev_commands(d);
    home = add_tenant("Operations");
    const auto tag = core::random_uuid().substr(0, 8);
    operator_ = person(home, "admin", "Root-" + tag + "@Ops.test");
    admin = person(home, "admin", "boss-" + tag + "@firm.test");
    // Listed in another letter case than the session holds.
    ::setenv("DEV_ACCOUNT_EMAILS", ("root-" + tag + "@ops.TEST, Second@Ops.test").c_str(), 1);
    test_support::sign_out();
  }
  void TearDown() override {
    test_support::sign_out();
    ::unsetenv("DEV_ACCOUNT_EMAILS");
  }

  // A user whose current tenant is `tenant`, with a primary membership there in `role`.
  Person person(const std::string& tenant, std::string role, std::string email) {
    Person p;
    p.id = add_user({.tenant_id = tenant, .role = role, .email = email});
    p.tenant_id = tenant;
    p.sub = "idp|" + p.id;
    p.email = email;
    add_member(p.id, tenant, role, true);
    add_mapping(p.sub, "user", p.id);
    return p;
  }
  void sign_in(const Person& p, bool verified = true) { test_support::sign_in(p.sub, p.email, verified); }
  void as_operator() { sign_in(operator_); }

  Answer call(const std::string& name, const json& args = json::object()) {
    auto r = d.call(name, args.dump());
    return {r.ok, json::parse(r.body)};
  }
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

  std::shared_ptr<AppState> state;
  shell::App app{4};
  shell::Dispatcher d{app};
  std::string home;
  Person operator_, admin;
};

}  // namespace dev_test
