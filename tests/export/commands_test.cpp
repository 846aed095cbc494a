// The export-rule commands through the dispatcher on real rows: stored texts, answers, sort
// orders, tenant scoping, NULL columns, unreadable columns and the immediate rule test.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "codec/json.h"
#include "commands/export_rules.h"
#include "core/uuid.h"
#include "db/app_db/export_rules.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "support/session.h"

namespace {

using codec::Json;

// A refused call answers with its message as a JSON string, so the expected body carries the
// surrounding quotes and can be compared as raw text.
std::string rejection(std::string_view text) { return codec::dump(Json(std::string(text))); }

// Leaves out description, override_existing, enabled, sort_order, the clause logic and
// case_sensitive, so tests built on it also see the defaults. min_clamp is given as the integer
// 400 to show that it is stored as 400.0.
Json rule_input(std::string name, std::string column = "Fee") {
  return {{"name", std::move(name)},
          {"target_column", std::move(column)},
          {"conditions", {{"clauses", {{{"field", "county"}, {"operator", "equals"}, {"value", "Dauphin"}}}}}},
          {"action",
           {{"type", "calculation"},
            {"source_field", "claim_amount"},
            {"operation", "multiply"},
            {"operand", 0.2},
            {"min_clamp", 400},
            {"output_format", "currency"}}},
          {"fallback", {{"type", "none"}}}};
}

// Each test works under a tenant and a signed-in user of its own. That is what lets a test expect
// an empty rule list at the start and count only its own rows, so new checks should filter by
// tenant or id too.
class ExportRuleCommandsTest : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    auto state = std::make_shared<AppState>();
    state->app_db = users_fixture::shared_db().app;
    app.manage(state);
    commands::register_export_rule_commands(d);
    tenant = users_fixture::add_tenant();
    // The session reaches the tenant through a chain: subject to mapping, mapping to user, user to
    // tenant. The rows are added from the tenant up because each one needs the id made before it.
    const auto user = users_fixture::add_user({.tenant_id = tenant, .role = "viewer"});
    // The random part keeps the subject from clashing with mappings that other tests add.
    subject = "sub|" + core::random_uuid();
    users_fixture::add_mapping(subject, "user", user);
    test_support::sign_in(subject);
  }
  void TearDown() override { test_support::sign_out(); }

  // The check is not fatal. After a refusal the caller gets a null value, and the comparisons that
  // follow are likely to fail as well, so the first failure is the one to read.
  Json ok(std::string_view name, const Json& args) {
    auto r = d.call(name, codec::dump(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.body;
    return r.ok ? Json::parse(r.body) : Json();
  }
  // Returns the raw body with its JSON quotes. Compare it with rejection(), or begin an expected
  // prefix with an escaped quote.
  std::string refused(std::string_view name, const Json& args) {
    auto r = d.call(name, codec::dump(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.body;
    return r.body;
  }
  // Reads the table directly and without a tenant filter, so it can also inspect rows that the
  // commands must not reach. NULL comes back as an empty string. The column name is pasted into
  // the SQL because a name cannot be a bound parameter; the id is bound.
  std::string column(const std::string& id, std::string_view col) {
    return users_fixture::value("SELECT " + std::string(col) + " FROM export_rules WHERE id = $1",
                                db::pg::Params().add(id));
  }
  // A row written directly, for NULL columns and broken texts.
  std::string insert_row(const std::string& tenant_id, std::optional<std::int32_t> sort_order,
                         std::string created_at, std::string conditions = R"({"logic":"always","clauses":[]})",
                         std::string action = R"({"type":"set_value","value":"x"})",
                         std::optional<bool> enabled = std::nullopt) {
    const auto id = core::random_uuid();
    // override_existing is NULL in these rows, and enabled is too unless the caller gives a value.
    // $7 is used twice, so updated_at starts equal to created_at.
    users_fixture::exec(
        "INSERT INTO export_rules (id, tenant_id, name, target_column, override_existing, conditions_json, "
        "action_json, fallback_json, enabled, sort_order, created_at, updated_at) "
        "VALUES ($1, $2, 'row', 'Col', NULL, $3, $4, '{\"type\":\"empty\"}', $5, $6, $7, $7)",
        db::pg::Params().add(id).add(tenant_id).add(conditions).add(action).add(enabled).add(sort_order).add(created_at));
    return id;
  }

  // Members are built in the order they are declared, and d is built from app, so app has to stay
  // above it.
  shell::App app{2};
  shell::Dispatcher d{app};
  std::string tenant, subject;
};

TEST_F(ExportRuleCommandsTest, CreateStoresCompactTextsAndAnswersTheRule) {
  EXPECT_EQ(ok("get_export_rules", Json::object()), Json::array());
  auto r = ok("create_export_rule", {{"rule", rule_input("Fee")}});
  std::vector<std::string> keys;
  // The keys are collected in the order they are met, because the test pins the order of the
  // answer and not just the presence of each key.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "name", "description", "target_column",
                                            "override_existing", "conditions", "action", "fallback", "enabled",
                                            "sort_order", "created_at", "updated_at"}));
  const std::string id = r["id"];
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the first character of the third group,
  // which holds the version: 4 means random.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(r["tenant_id"], tenant);
  EXPECT_TRUE(r["description"].is_null());
  EXPECT_EQ(r["sort_order"], 0);
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["created_at"], r["updated_at"]);
  EXPECT_TRUE(std::string(r["created_at"]).ends_with("+00:00"));
  // The stored text is the decoded rule written out again, not the caller's text. It therefore
  // holds the defaults that the input left out: logic "and" and case_sensitive false.
  EXPECT_EQ(column(id, "conditions_json"),
            R"({"logic":"and","clauses":[{"field":"county","operator":"equals","value":"Dauphin","case_sensitive":false}]})");
  // The options not given are stored as null, and the integer 400 has become 400.0.
  EXPECT_EQ(column(id, "action_json"),
            R"({"type":"calculation","source_field":"claim_amount","operation":"multiply","operand":0.2,"min_clamp":400.0,"max_clamp":null,"round_decimals":null,"round_to_nearest":null,"round_direction":null,"output_format":"currency","input_is_cents":false})");
  EXPECT_EQ(column(id, "fallback_json"), R"({"type":"none"})");
  EXPECT_EQ(r["action"]["min_clamp"], 400.0);
  EXPECT_TRUE(column(id, "description").empty());

  auto list = ok("get_export_rules", Json::object());
  ASSERT_EQ(list.size(), 1u);
  // The answer to the create and the rule read back from the table must agree to the last
  // character.
  EXPECT_EQ(codec::dump(list[0]), codec::dump(r));

  // Sort orders: the next after the highest; an explicit one is kept, negatives too.
  auto with_order = [](Json in, int order) {
    in["sort_order"] = order;
    return in;
  };
  // With orders 0 and 7 stored, the next rule without an order gets 8. Going by the number of rows
  // would give 2.
  EXPECT_EQ(ok("create_export_rule", {{"rule", with_order(rule_input("b"), 7)}})["sort_order"], 7);
  EXPECT_EQ(ok("create_export_rule", {{"rule", rule_input("c")}})["sort_order"], 8);
  EXPECT_EQ(ok("create_export_rule", {{"rule", with_order(rule_input("d"), -3)}})["sort_order"], -3);
  // Name and target column need not be unique; a second "Fee" rule is accepted and gets its own
  // id.
  auto twin = ok("create_export_rule", {{"rule", rule_input("Fee")}});
  EXPECT_NE(twin["id"], r["id"]);
  auto input = rule_input("e");
  // An empty description is kept as an empty string, whereas one left out is answered as null.
  input["description"] = "";
  EXPECT_EQ(ok("create_export_rule", {{"rule", input}})["description"], "");
}

TEST_F(ExportRuleCommandsTest, UpdateToggleDeleteAndOtherTenants) {
  auto r = ok("create_export_rule", {{"rule", rule_input("Fee")}});
  const std::string id = r["id"];
  // Writes values that differ from the defaults, so the update below can show whether it keeps
  // stored values or replaces them. The input gives neither field, and they end up as 0 and false.
  users_fixture::exec("UPDATE export_rules SET sort_order = 4, override_existing = true WHERE id = $1",
                      db::pg::Params().add(id));
  auto input = rule_input("Renamed", "Other");
  // source_field is accepted here as another name for field. The answer uses field, so a rule does
  // not always come back in the words it was sent in.
  input["fallback"] = {{"type", "original_field"}, {"source_field", "plaintiff_name"}};
  auto u = ok("update_export_rule", {{"ruleId", id}, {"rule", input}});
  EXPECT_EQ(u["name"], "Renamed");
  EXPECT_EQ(u["sort_order"], 0);             // the input's, not the stored one
  EXPECT_EQ(u["override_existing"], false);  // likewise
  EXPECT_EQ(u["created_at"], r["created_at"]);
  EXPECT_EQ(u["fallback"], (Json{{"type", "original_field"}, {"field", "plaintiff_name"}}));

  auto t = ok("toggle_export_rule", {{"ruleId", id}, {"enabled", false}});
  EXPECT_EQ(t["enabled"], false);
  // The command sets the value it is given and does not flip the stored one, so repeating the call
  // gives the same result.
  EXPECT_EQ(ok("toggle_export_rule", {{"ruleId", id}, {"enabled", false}})["enabled"], false);

  // Another tenant's rule and a missing one are out of reach: "Record not found", nothing
  // written.
  const auto other_tenant = users_fixture::add_tenant();
  const auto foreign = insert_row(other_tenant, 1, "2024-01-01T00:00:00+00:00");
  const auto missing = core::random_uuid();
  // Joins the columns that these commands could change. updated_at is among them so that a write
  // which only moves the time is noticed too.
  const auto row_of = [&](const std::string& rule) {
    return column(rule, "name") + "|" + column(rule, "enabled") + "|" + column(rule, "sort_order") + "|" +
           column(rule, "updated_at");
  };
  const auto own_before = row_of(id), foreign_before = row_of(foreign);
  // The empty string is treated like an id that matches no rule, not as a bad argument.
  for (const auto& absent : {foreign, missing, std::string()}) {
    struct {
      const char* command;
      Json args;
    } cases[] = {
        {"update_export_rule", {{"ruleId", absent}, {"rule", input}}},
        {"toggle_export_rule", {{"ruleId", absent}, {"enabled", true}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + codec::dump(c.args));
      // Another tenant's rule and a missing one get the same text, so the answer does not reveal
      // that the id exists elsewhere.
      EXPECT_EQ(refused(c.command, c.args), rejection("Record not found"));
      EXPECT_EQ(row_of(id), own_before);
      EXPECT_EQ(row_of(foreign), foreign_before);
    }
  }
  EXPECT_EQ(column(foreign, "enabled"), "");  // NULL, untouched
  // Delete differs from update and toggle: an id out of reach is answered with false, not refused.
  // Deleting the same rule twice gives true and then false.
  EXPECT_EQ(ok("delete_export_rule", {{"ruleId", foreign}}), false);

  EXPECT_EQ(ok("delete_export_rule", {{"ruleId", id}}), true);
  EXPECT_EQ(ok("delete_export_rule", {{"ruleId", id}}), false);
}

TEST_F(ExportRuleCommandsTest, ReorderGivesPositionsInOneGo) {
  std::vector<std::string> ids;
  for (auto name : {"a", "b", "c", "d"}) ids.push_back(ok("create_export_rule", {{"rule", rule_input(name)}})["id"]);
  // Creation gave the orders 0 to 3. ids[1] stands at positions 0 and 3 in the list and ends with
  // 3. ids[3] is not listed and still has its 3 from creation, so a partial list can leave two
  // rules with the same order.
  EXPECT_TRUE(ok("reorder_export_rules", {{"ruleIds", {ids[1], ids[0], ids[2], ids[1]}}}).is_null());
  EXPECT_EQ(column(ids[1], "sort_order"), "3");  // the later position wins
  EXPECT_EQ(column(ids[0], "sort_order"), "1");
  EXPECT_EQ(column(ids[2], "sort_order"), "2");
  EXPECT_EQ(column(ids[3], "sort_order"), "3");  // left out: unchanged
  // The rows changed by one call share a single time.
  EXPECT_EQ(column(ids[0], "updated_at"), column(ids[2], "updated_at"));
  EXPECT_TRUE(ok("reorder_export_rules", {{"ruleIds", Json::array()}}).is_null());
  // A value that is not a list is refused while the arguments are read, unlike the empty list
  // above, which is valid and answers null.
  EXPECT_NE(refused("reorder_export_rules", {{"ruleIds", "x"}}).find("invalid args `ruleIds`"), std::string::npos);
}

TEST_F(ExportRuleCommandsTest, ReorderSkipsIdsThatAreNoRuleOfTheTenant) {
  std::vector<std::string> ids;
  for (auto name : {"a", "b", "c"}) ids.push_back(ok("create_export_rule", {{"rule", rule_input(name)}})["id"]);
  // An id that once belonged to this tenant, so the reorder meets a deleted rule as well as a
  // foreign one.
  const auto gone = ok("create_export_rule", {{"rule", rule_input("gone")}})["id"].get<std::string>();
  EXPECT_EQ(ok("delete_export_rule", {{"ruleId", gone}}), true);
  const auto other_tenant = users_fixture::add_tenant();
  const auto foreign = insert_row(other_tenant, 7, "2024-01-01T00:00:00+00:00");
  const auto foreign_before = column(foreign, "sort_order") + "|" + column(foreign, "updated_at");

  // The positions are c 0, gone 1, a 2, foreign 3 and b 4. The skipped ids leave gaps at 1 and 3,
  // which gives a=2, b=4 and c=0 below.
  EXPECT_TRUE(ok("reorder_export_rules", {{"ruleIds", {ids[2], gone, ids[0], foreign, ids[1]}}}).is_null());
  // Each rule of the tenant takes its own position in the list, the skipped ones counted.
  const auto orders = users_fixture::value(
      "SELECT string_agg(name || '=' || sort_order, ',' ORDER BY name) FROM export_rules WHERE tenant_id = $1",
      db::pg::Params().add(tenant));
  EXPECT_EQ(orders, "a=2,b=4,c=0");
  // The three rules were made by separate calls, so one distinct time shows that the reorder
  // stamped them together.
  EXPECT_EQ(users_fixture::value("SELECT count(DISTINCT updated_at) FROM export_rules WHERE tenant_id = $1",
                                 db::pg::Params().add(tenant)),
            "1");
  EXPECT_EQ(column(foreign, "sort_order") + "|" + column(foreign, "updated_at"), foreign_before);
  // Reordering only updates rows that exist; it must not bring a deleted rule back.
  EXPECT_EQ(users_fixture::value("SELECT count(*) FROM export_rules WHERE id = $1", db::pg::Params().add(gone)), "0");

  // A list of nothing but such ids answers null and changes nothing.
  EXPECT_TRUE(ok("reorder_export_rules", {{"ruleIds", {foreign, gone, std::string()}}}).is_null());
  EXPECT_EQ(column(foreign, "sort_order") + "|" + column(foreign, "updated_at"), foreign_before);
}

TEST_F(ExportRuleCommandsTest, RowsReadWithNullDefaultsInRunOrder) {
  // This row has the oldest created_at but no sort_order, and it is expected last. NULL sorts
  // after the numbers even though it is read as 0; sorting it as 0 would put it between low at -3
  // and first at 1.
  const auto late = insert_row(tenant, std::nullopt, "2023-01-01T00:00:00+00:00");
  // Inserted before the row that should precede it, so with both orders at 1 only created_at can
  // put them right.
  const auto second = insert_row(tenant, 1, "2024-01-02T00:00:00+00:00");
  const auto first = insert_row(tenant, 1, "2024-01-01T00:00:00+00:00");
  // An empty conditions object is readable. This is the one row with enabled set to false, so it
  // appears in the full list and is left out of the enabled one.
  const auto low = insert_row(tenant, -3, "2025-01-01T00:00:00+00:00", R"({})", R"({"type":"copy_field","source_field":"x"})",
                              false);
  auto& pool = users_fixture::pool();
  auto rules = db::app_db::export_rules::get_export_rules(pool, tenant);
  ASSERT_TRUE(rules) << rules.error().text();
  std::vector<std::string> order;
  for (const auto& r : *rules) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::string>{low, first, second, late}));
  EXPECT_EQ(rules->back().sort_order, 0);
  EXPECT_TRUE(rules->back().enabled);
  EXPECT_FALSE(rules->back().override_existing);
  auto enabled = db::app_db::export_rules::get_enabled_export_rules(pool, tenant);
  ASSERT_TRUE(enabled);
  // The three rows with a NULL enabled count as enabled.
  EXPECT_EQ(enabled->size(), 3u);
  EXPECT_TRUE(db::app_db::export_rules::get_export_rules(pool, core::random_uuid())->empty());
  // Two layers are checked: the query itself succeeds, and the optional inside it is empty because
  // the rule belongs to a different tenant.
  EXPECT_FALSE(db::app_db::export_rules::get_export_rule(pool, core::random_uuid(), first).value().has_value());
}

TEST_F(ExportRuleCommandsTest, UnreadableColumnsFailTheListAndTheReadBack) {
  // Both texts are unreadable, yet the message names the conditions, which shows that they are
  // read before the action.
  const auto broken = insert_row(tenant, 0, "2024-01-01T00:00:00+00:00", "not json", R"({"type":"nope"})");
  const auto body = refused("get_export_rules", Json::object());
  EXPECT_TRUE(body.starts_with("\"Invalid data: Invalid conditions JSON: ")) << body;
  EXPECT_NE(body.find("at line 1 column"), std::string::npos);
  EXPECT_TRUE(refused("toggle_export_rule", {{"ruleId", broken}, {"enabled", false}})
                  .starts_with("\"Invalid data: Invalid conditions JSON: "));
  EXPECT_EQ(column(broken, "enabled"), "f");  // the toggle was written before the read-back

  users_fixture::exec("UPDATE export_rules SET conditions_json = '{}', enabled = false WHERE id = $1",
                      db::pg::Params().add(broken));
  // The row is disabled now and still makes the call fail. One unreadable rule therefore blocks
  // the enabled list even when it would not be part of it.
  auto enabled = db::app_db::export_rules::get_enabled_export_rules(users_fixture::pool(), tenant);
  ASSERT_FALSE(enabled);
  // Column 14 is the closing quote of "nope": the brace is column 1, "type" takes 2 to 7, the
  // colon 8, and "nope" 9 to 14.
  EXPECT_EQ(enabled.error().text(),
            "Invalid data: Invalid action JSON: unknown variant `nope`, expected one of `calculation`, `set_value`, "
            "`copy_field`, `template` at line 1 column 14");
  // "empty" is the type insert_row writes for a fallback, but it is not an action type, so the two
  // sets of types are kept apart.
  users_fixture::exec("UPDATE export_rules SET action_json = '{\"type\":\"empty\"}', fallback_json = '{}' WHERE id = $1",
                      db::pg::Params().add(broken));
  EXPECT_TRUE(refused("get_export_rules", Json::object()).starts_with("\"Invalid data: Invalid action JSON: "));
}

TEST_F(ExportRuleCommandsTest, SignedOutAndBadArguments) {
  // The rule is made while signed in, so the calls below carry a real id and can only be refused
  // for the missing session.
  const auto id = ok("create_export_rule", {{"rule", rule_input("Fee")}})["id"].get<std::string>();
  test_support::sign_out();
  const auto not_auth = rejection("Not authenticated");
  EXPECT_EQ(refused("get_export_rules", Json::object()), not_auth);
  EXPECT_EQ(refused("create_export_rule", {{"rule", rule_input("x")}}), not_auth);
  EXPECT_EQ(refused("update_export_rule", {{"ruleId", id}, {"rule", rule_input("x")}}), not_auth);
  EXPECT_EQ(refused("toggle_export_rule", {{"ruleId", id}, {"enabled", false}}), not_auth);
  EXPECT_EQ(refused("reorder_export_rules", {{"ruleIds", {id}}}), not_auth);
  EXPECT_EQ(refused("delete_export_rule", {{"ruleId", id}}), not_auth);
  // The row is still there under its old name, so neither the update nor the delete took effect.
  EXPECT_EQ(column(id, "name"), "Fee");

  auto bad = rule_input("x");
  bad["conditions"]["clauses"][0]["operator"] = "Equals";
  // There is still no session at this point, but the answer is about the argument. Arguments are
  // decoded before the session is checked, so a bad one hides "Not authenticated".
  const auto body = refused("create_export_rule", {{"rule", bad}});
  EXPECT_TRUE(body.starts_with("\"invalid args `rule` for command `create_export_rule`: unknown variant `Equals`, "
                               "expected one of `equals`, `not_equals`"))
      << body;
  EXPECT_EQ(refused("toggle_export_rule", {{"ruleId", id}}),
            rejection("invalid args `enabled` for command `toggle_export_rule`: command toggle_export_rule missing "
                      "required key enabled"));
}

TEST_F(ExportRuleCommandsTest, RuleTestAnswersAtOnceWithoutASession) {
  test_support::sign_out();
  auto input = rule_input("Fee");
  // A disabled rule is still evaluated by the test command, so a rule can be tried before it is
  // switched on.
  input["enabled"] = false;
  // The sample uses header-style names while the rule asks for county and claim_amount; the two
  // must meet through the name lookup.
  const Json request = {{"rule", input}, {"sample_lead", {{"County", "Dauphin"}, {"Claim Amount", "$5,000.00"}}}};
  auto r = d.call("test_export_rule", codec::dump({{"request", request}}));
  ASSERT_TRUE(r.ok) << r.body;
  // $5,000.00 is read as 5000, and times 0.2 gives 1000. That is above the minimum of 400, so the
  // clamp changes nothing. The currency format writes no thousands separator.
  EXPECT_EQ(r.body,
            R"({"matched":true,"output_value":"$1000.00","explanation":"Conditions matched successfully. Output calculated for column 'Fee'."})");

  // A long run of "a" ending in "!" cannot match (a+)+$, and a plain backtracking matcher would
  // try an exponential number of splits before giving up. The call has to come back with an answer
  // all the same.
  std::string pathological = "{\"request\":{\"rule\":" + codec::dump(input) + ",\"sample_lead\":{\"county\":\"" +
                             std::string(10'000, 'a') + "!\"}}}";
  auto q = Json::parse(pathological);
  q["request"]["rule"]["conditions"]["clauses"][0] = {{"field", "county"}, {"operator", "regex_match"}, {"value", "(a+)+$"}};
  // The fallback value marks the path taken: "0" in the answer means the clause did not match and
  // the fallback was used.
  q["request"]["rule"]["fallback"] = {{"type", "default_value"}, {"value", "0"}};
  r = d.call("test_export_rule", codec::dump(q));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(Json::parse(r.body)["output_value"], "0");

  EXPECT_EQ(d.call("test_export_rule", "{}").body,
            rejection("invalid args `request` for command `test_export_rule`: command test_export_rule missing required "
                      "key request"));
}

}  // namespace
