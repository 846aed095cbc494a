// Bounds of the export-rule commands through the dispatcher on real rows: sort orders at the
// top of the integer range, texts holding a NUL, and the rule test running on a worker rather
// than the caller.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_state.h"
#include "codec/json.h"
#include "commands/export_rules.h"
#include "core/uuid.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "support/session.h"

namespace {

using codec::Json;

Json rule_input(std::string name) {
  return {{"name", std::move(name)},
          {"target_column", "Letter"},
          {"conditions", {{"logic", "always"}, {"clauses", Json::array()}}},
          {"action", {{"type", "template"}, {"template", "{county}"}}},
          {"fallback", {{"type", "none"}}}};
}

class ExportRuleBoundsTest : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    auto state = std::make_shared<AppState>();
    state->app_db = users_fixture::shared_db().app;
    app.manage(state);
    commands::register_export_rule_commands(d);
    tenant = users_fixture::add_tenant();
    const auto user = users_fixture::add_user({.tenant_id = tenant});
    const auto subject = "sub|" + core::random_uuid();
    users_fixture::add_mapping(subject, "user", user);
    test_support::sign_in(subject);
  }
  void TearDown() override { test_support::sign_out(); }

  Json ok(std::string_view name, const Json& args) {
    auto r = d.call(name, codec::dump(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.body;
    return r.ok ? Json::parse(r.body) : Json();
  }

  shell::App app{2};
  shell::Dispatcher d{app};
  std::string tenant;
};

// A rule at the largest sort order does not stop later rules without one: they share it and
// follow it by creation time.
TEST_F(ExportRuleBoundsTest, SortOrderSaturatesAtTheTop) {
  auto top = rule_input("top");
  top["sort_order"] = 2147483647;
  EXPECT_EQ(ok("create_export_rule", {{"rule", top}})["sort_order"], 2147483647);
  EXPECT_EQ(ok("create_export_rule", {{"rule", rule_input("next")}})["sort_order"], 2147483647);
  EXPECT_EQ(ok("create_export_rule", {{"rule", rule_input("last")}})["sort_order"], 2147483647);
  std::vector<std::string> names;
  for (const auto& r : ok("get_export_rules", Json::object())) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"top", "next", "last"}));

  // Negative orders still count up from the highest.
  users_fixture::exec("UPDATE export_rules SET sort_order = -5 WHERE tenant_id = $1", db::pg::Params().add(tenant));
  EXPECT_EQ(ok("create_export_rule", {{"rule", rule_input("after negatives")}})["sort_order"], -4);
}

// A NUL in any text reaches the database as a refusal, not as a shorter text; nothing is stored.
TEST_F(ExportRuleBoundsTest, TextsWithANulAreRefusedAndNothingIsStored) {
  const std::string with_nul = std::string("Fee") + '\0' + "hidden";
  auto named = rule_input(with_nul);
  auto aimed = rule_input("aimed");
  aimed["target_column"] = with_nul;
  const struct {
    const char* what;
    Json rule;
    int parameter;
  } cases[] = {{"name", named, 3}, {"target column", aimed, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = d.call("create_export_rule", codec::dump({{"rule", c.rule}}));
    ASSERT_FALSE(r.ok) << r.body;
    EXPECT_EQ(Json::parse(r.body), "Database error: parameter $" + std::to_string(c.parameter) +
                                       " holds a NUL character (\\u0000), which text cannot store");
  }
  EXPECT_EQ(ok("get_export_rules", Json::object()), Json::array());
}

TEST_F(ExportRuleBoundsTest, RuleTestRunsOnAWorkerThread) {
  const Json request = {{"rule", rule_input("t")}, {"sample_lead", {{"County", "Dauphin"}}}};
  std::promise<std::pair<std::thread::id, shell::Reply>> answered;
  d.invoke("test_export_rule", codec::dump({{"request", request}}),
           [&](shell::Reply r) { answered.set_value({std::this_thread::get_id(), std::move(r)}); });
  auto [thread, reply] = answered.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["output_value"], "Dauphin");
}

}  // namespace
