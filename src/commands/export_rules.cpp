/*
 * Serves the tenant's export rules to the front end: list, create, update, toggle, reorder, delete
 * and trial run. The commands on stored rules load the session user first and pass that user's
 * tenant id to the database call, so a caller never names a tenant. Create and update turn the
 * nested parts of a rule into JSON text before they write. Update and toggle answer with the rule
 * read again from the database, while create answers with the record it built itself.
 */
#include "commands/export_rules.h"

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "core/conversions.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/export_rules.h"
#include "export/rules.h"
#include "records/encode.h"
#include "records/export_rules.h"

namespace commands {
namespace {

using codec::Json;
using db::app_db::DbError;
namespace rules_db = db::app_db::export_rules;

// Serialises the three nested parts of a rule for their text columns. All three must succeed
// before any text is handed back, so a rule is never written with only some of them; the error
// names the part that failed.
kv::Result<rules_db::RuleTexts> column_texts(const records::ExportRuleInput& in) {
  rules_db::RuleTexts texts;
  auto conditions = core::to_json_text(records::encode(in.conditions));
  if (!conditions) return kv::fail(DbError::invalid_data("Failed to serialize conditions: " + conditions.error().text).text());
  auto action = core::to_json_text(records::encode(in.action));
  if (!action) return kv::fail(DbError::invalid_data("Failed to serialize action: " + action.error().text).text());
  auto fallback = core::to_json_text(records::encode(in.fallback));
  if (!fallback) return kv::fail(DbError::invalid_data("Failed to serialize fallback: " + fallback.error().text).text());
  texts.conditions = std::move(*conditions);
  texts.action = std::move(*action);
  texts.fallback = std::move(*fallback);
  return texts;
}

// The rule as stored after a write; "Record not found" when it is gone.
kv::Result<Json> read_back(db::pg::Pool& pool, const std::string& tenant_id, const std::string& rule_id) {
  // The write and this read are separate calls, so the rule can be deleted between them. The empty
  // result is then an error, not an empty record.
  auto rule = TRY(rules_db::get_export_rule(pool, tenant_id, rule_id));
  if (!rule) return kv::fail(DbError::not_found().text());
  return records::encode(*rule);
}

kv::Result<Json> get_export_rules(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(guard::load_session_user(state->app_db));
  return records::encode_list(TRY(rules_db::get_export_rules(*state->app_db.pool, user.tenant_id)));
}

kv::Result<Json> create_export_rule(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto input = TRY(in.arg<records::ExportRuleInput>("rule"));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto& pool = *state->app_db.pool;
  records::ExportRule rule;
  rule.id = core::random_uuid();
  rule.created_at = core::now_rfc3339();
  rule.updated_at = rule.created_at;
  // Must run before the moves below, which empty the input's conditions, action and fallback. It
  // also comes before the database calls, so a rule that can't be serialised uses up no sort
  // position.
  const auto texts = TRY(column_texts(input));
  // A sort order of 0 means "not given": 5 is kept as 5, while 0 takes the tenant's next free
  // position from the database.
  rule.sort_order = input.sort_order != 0 ? input.sort_order : TRY(rules_db::next_sort_order(pool, user.tenant_id));
  rule.tenant_id = user.tenant_id;
  rule.name = std::move(input.name);
  rule.description = std::move(input.description);
  rule.target_column = std::move(input.target_column);
  rule.override_existing = input.override_existing;
  rule.conditions = std::move(input.conditions);
  rule.action = std::move(input.action);
  rule.fallback = std::move(input.fallback);
  rule.enabled = input.enabled;
  TRY(rules_db::insert_export_rule(pool, rule, texts));
  // Encodes the record that was just inserted, with the id, timestamps and sort order chosen here,
  // so no second read is needed.
  return records::encode(rule);
}

kv::Result<Json> update_export_rule(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto rule_id = TRY(in.arg<std::string>("ruleId"));
  auto input = TRY(in.arg<records::ExportRuleInput>("rule"));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto& pool = *state->app_db.pool;
  const auto now = core::now_rfc3339();
  const auto texts = TRY(column_texts(input));
  auto changed = TRY(rules_db::update_export_rule(pool, user.tenant_id, rule_id, input, texts, now));
  // No changed row means that this tenant has no rule with that id, and the caller gets "not
  // found" instead of a silent success.
  if (changed == 0) return kv::fail(DbError::not_found().text());
  return read_back(pool, user.tenant_id, rule_id);
}

kv::Result<Json> toggle_export_rule(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto rule_id = TRY(in.arg<std::string>("ruleId"));
  auto enabled = TRY(in.arg<bool>("enabled"));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto& pool = *state->app_db.pool;
  // Sends just the flag and a new timestamp, so the caller needn't supply the rest of the rule.
  auto changed = TRY(rules_db::set_export_rule_enabled(pool, user.tenant_id, rule_id, enabled, core::now_rfc3339()));
  if (changed == 0) return kv::fail(DbError::not_found().text());
  return read_back(pool, user.tenant_id, rule_id);
}

kv::Result<Json> reorder_export_rules(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto ids = TRY(in.arg<std::vector<std::string>>("ruleIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  TRY(rules_db::reorder_export_rules(*state->app_db.pool, user.tenant_id, ids, core::now_rfc3339()));
  // There is no single rule to return after a reorder, so success is a JSON null.
  return Json(nullptr);
}

kv::Result<Json> delete_export_rule(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto rule_id = TRY(in.arg<std::string>("ruleId"));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto deleted = TRY(rules_db::delete_export_rule(*state->app_db.pool, user.tenant_id, rule_id));
  // A missing rule is no error here, unlike in update and toggle: the answer is true when a row
  // went and false when none matched.
  return Json(deleted > 0);
}

kv::Result<Json> test_export_rule(shell::Invocation& in) {
  // The request carries all that the trial needs, so neither the state nor the session user is
  // loaded.
  auto request = TRY(in.arg<records::RuleTestRequest>("request"));
  return records::encode(exports::run_rule_test(request));
}

}  // namespace

void register_export_rule_commands(shell::Dispatcher& d) {
  d.add("get_export_rules", shell::Mode::Task, guarded_read(get_export_rules));
  d.add("create_export_rule", shell::Mode::Task, guarded(create_export_rule));
  d.add("update_export_rule", shell::Mode::Task, guarded(update_export_rule));
  d.add("toggle_export_rule", shell::Mode::Task, guarded(toggle_export_rule));
  d.add("reorder_export_rules", shell::Mode::Task, guarded(reorder_export_rules));
  d.add("delete_export_rule", shell::Mode::Task, guarded(delete_export_rule));
  d.add("test_export_rule", shell::Mode::Task, guarded(test_export_rule));
}

}  // namespace commands
