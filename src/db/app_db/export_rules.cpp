/*
 * Reads rows of `export_rules` into records::ExportRule values and runs the statements that change
 * them. The list read and the single read append their own WHERE to one shared SELECT, and one row
 * reader picks its columns by position, so that column list and the reader must change together.
 * The enabled list is the full list filtered in memory. Insert and update take the three JSON
 * columns as ready texts beside the rule, while update, the enabled switch and delete report a row
 * count from which the caller can tell that no rule matched.
 */
#include "db/app_db/export_rules.h"

#include <algorithm>
#include <limits>

namespace db::app_db::export_rules {
namespace {

// The column order is a contract with rule_from_row and sort_order_of: 5 is override_existing, 6
// to 8 are the JSON texts, 9 is enabled and 10 is sort_order. A column added in the middle shifts
// every later index. The closing newline lets a WHERE be appended directly.
constexpr std::string_view kSelect =
    "SELECT id, tenant_id, name, description, target_column, override_existing,\n"
    "                    conditions_json, action_json, fallback_json, enabled, sort_order,\n"
    "                    created_at, updated_at\n"
    "             FROM export_rules\n";

// NULL in sort_order reads as 0; any other content must be a 32-bit integer.
DbResult<std::int32_t> sort_order_of(const pg::Rows& rows, int r) {
  // Read as 64 bits first, so that 2147483648 reaches the range check and gives an error instead
  // of being changed by the cast.
  auto v = TRY(rows.opt_int64(r, 10));
  if (!v) return 0;
  if (!std::in_range<std::int32_t>(*v)) return std::unexpected(DbError::database("sort_order out of range"));
  return static_cast<std::int32_t>(*v);
}

// Parses the JSON columns before it reads the others, so a row with several defects reports its
// conditions first, then action, then fallback. Each parser's own message follows a prefix that
// tells which column failed.
DbResult<records::ExportRule> rule_from_row(const pg::Rows& rows, int r) {
  const auto conditions_text = TRY(rows.text(r, 6));
  const auto action_text = TRY(rows.text(r, 7));
  const auto fallback_text = TRY(rows.text(r, 8));
  records::ExportRule rule;
  auto conditions = records::conditions_from_text(conditions_text);
  if (!conditions) return std::unexpected(DbError::invalid_data("Invalid conditions JSON: " + conditions.error()));
  auto action = records::action_from_text(action_text);
  if (!action) return std::unexpected(DbError::invalid_data("Invalid action JSON: " + action.error()));
  auto fallback = records::fallback_from_text(fallback_text);
  if (!fallback) return std::unexpected(DbError::invalid_data("Invalid fallback JSON: " + fallback.error()));
  rule.conditions = std::move(*conditions);
  rule.action = std::move(*action);
  rule.fallback = std::move(*fallback);
  rule.id = TRY(rows.text(r, 0));
  rule.tenant_id = TRY(rows.text(r, 1));
  rule.name = TRY(rows.text(r, 2));
  rule.description = TRY(rows.opt_text(r, 3));
  rule.target_column = TRY(rows.text(r, 4));
  // NULL flags have opposite defaults: override_existing becomes false, enabled becomes true.
  rule.override_existing = TRY(rows.opt_boolean(r, 5)).value_or(false);
  rule.enabled = TRY(rows.opt_boolean(r, 9)).value_or(true);
  rule.sort_order = TRY(sort_order_of(rows, r));
  rule.created_at = TRY(rows.text(r, 11));
  rule.updated_at = TRY(rows.text(r, 12));
  return rule;
}

}  // namespace

DbResult<std::vector<records::ExportRule>> get_export_rules(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(std::string(kSelect) +
                                "             WHERE tenant_id = $1\n"
                                "             ORDER BY sort_order ASC, created_at ASC",
                            pg::Params().add(tenant_id)));
  std::vector<records::ExportRule> out;
  out.reserve(rows.size());
  // The first row that cannot be read ends the call with its error, so a caller never gets a
  // partial list.
  for (int r = 0; r < rows.size(); ++r) out.push_back(TRY(rule_from_row(rows, r)));
  return out;
}

DbResult<std::vector<records::ExportRule>> get_enabled_export_rules(pg::Pool& pool, std::string_view tenant_id) {
  // The filter runs after every row has been parsed, so unreadable JSON in a disabled rule fails
  // this call too.
  return records::keep_enabled_rules(TRY(get_export_rules(pool, tenant_id)));
}

DbResult<std::optional<records::ExportRule>> get_export_rule(pg::Pool& pool, std::string_view tenant_id,
                                                             std::string_view rule_id) {
  auto rows = TRY(pool.exec(std::string(kSelect) + "             WHERE tenant_id = $1 AND id = $2",
                            pg::Params().add(tenant_id).add(rule_id)));
  // The tenant is part of the WHERE, so another tenant's rule id gives the same empty answer as an
  // unknown one.
  if (rows.size() == 0) return std::nullopt;
  return TRY(rule_from_row(rows, 0));
}

// Without rules MAX is NULL, COALESCE makes it -1 and the sum is 0; a highest order of 4 gives 5.
// With 2147483647 stored the sum is 2147483648, which the final min brings back to 2147483647.
DbResult<std::int32_t> next_sort_order(pg::Pool& pool, std::string_view tenant_id) {
  // Summed as bigint: one past the largest integer would fail the statement for every later rule.
  auto rows = TRY(pool.exec("SELECT COALESCE(MAX(sort_order)::bigint, -1) + 1 FROM export_rules WHERE tenant_id = $1",
                            pg::Params().add(tenant_id)));
  if (rows.size() == 0) return 0;
  // A result that holds an optional: the outer layer is the read itself, the inner one a NULL,
  // hence the double dereference below.
  auto v = rows.opt_int64(0, 0);
  if (!v || !*v) return 0;
  // A tenant at the top keeps the top: the new rule then follows the others by created_at.
  return static_cast<std::int32_t>(std::min<std::int64_t>(**v, std::numeric_limits<std::int32_t>::max()));
}

// The values are bound by position, so the chain of add calls must keep the order of the column
// list. The JSON columns come from `texts`; the parsed conditions, action and fallback inside
// `rule` are not written here.
DbResult<void> insert_export_rule(pg::Pool& pool, const records::ExportRule& rule, const RuleTexts& texts) {
  TRY(pool.exec(
      "INSERT INTO export_rules (\n"
      "                id, tenant_id, name, description, target_column, override_existing,\n"
      "                conditions_json, action_json, fallback_json, enabled, sort_order,\n"
      "                created_at, updated_at\n"
      "             ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
      pg::Params()
          .add(rule.id)
          .add(rule.tenant_id)
          .add(rule.name)
          .add(rule.description)
          .add(rule.target_column)
          .add(rule.override_existing)
          .add(texts.conditions)
          .add(texts.action)
          .add(texts.fallback)
          .add(rule.enabled)
          .add(rule.sort_order)
          .add(rule.created_at)
          .add(rule.updated_at)));
  return {};
}

// The WHERE uses the last two placeholders, so a further SET column means renumbering them and
// moving their add calls.
DbResult<std::int64_t> update_export_rule(pg::Pool& pool, std::string_view tenant_id, std::string_view rule_id,
                                          const records::ExportRuleInput& in, const RuleTexts& texts,
                                          std::string_view now) {
  auto rows = TRY(pool.exec(
      "UPDATE export_rules SET\n"
      "                name = $1,\n"
      "                description = $2,\n"
      "                target_column = $3,\n"
      "                override_existing = $4,\n"
      "                conditions_json = $5,\n"
      "                action_json = $6,\n"
      "                fallback_json = $7,\n"
      "                enabled = $8,\n"
      "                sort_order = $9,\n"
      "                updated_at = $10\n"
      "             WHERE tenant_id = $11 AND id = $12",
      pg::Params()
          .add(in.name)
          .add(in.description)
          .add(in.target_column)
          .add(in.override_existing)
          .add(texts.conditions)
          .add(texts.action)
          .add(texts.fallback)
          .add(in.enabled)
          .add(in.sort_order)
          .add(now)
          .add(tenant_id)
          .add(rule_id)));
  // PostgreSQL counts matched rows even if the new values equal the old ones, so 0 means that the
  // tenant has no rule with this id.
  return rows.affected();
}

// Leaves the JSON columns unread and unwritten, so a rule whose JSON no longer parses can still be
// switched off.
DbResult<std::int64_t> set_export_rule_enabled(pg::Pool& pool, std::string_view tenant_id, std::string_view rule_id,
                                               bool enabled, std::string_view now) {
  auto rows = TRY(pool.exec("UPDATE export_rules SET enabled = $1, updated_at = $2 WHERE tenant_id = $3 AND id = $4",
                            pg::Params().add(enabled).add(now).add(tenant_id).add(rule_id)));
  return rows.affected();
}

DbResult<void> reorder_export_rules(pg::Pool& pool, std::string_view tenant_id, const std::vector<std::string>& rule_ids,
                                    std::string_view now) {
  if (rule_ids.empty()) return {};
  // One transaction for all positions: an error on any id returns before the commit, so no
  // half-applied order becomes visible to other connections.
  auto tx = TRY(pool.begin());
  // Positions start at 0, as in next_sort_order. For the list b, a, b the rule b gets 0, a gets 1,
  // then b gets 2, so a runs before b. Rules not listed keep their old numbers and may tie with a
  // listed one, in which case created_at decides.
  for (std::size_t i = 0; i < rule_ids.size(); ++i) {
    // An id of no rule of the tenant changes no row and is passed over.
    TRY(tx.exec("UPDATE export_rules SET sort_order = $1, updated_at = $2 WHERE tenant_id = $3 AND id = $4",
                pg::Params().add(static_cast<std::int32_t>(i)).add(now).add(tenant_id).add(rule_ids[i])));
  }
  TRY(tx.commit());
  return {};
}

// The remaining rules keep their numbers: after deleting 1 from 0, 1, 2 the gap stays, and
// next_sort_order still gives 3.
DbResult<std::int64_t> delete_export_rule(pg::Pool& pool, std::string_view tenant_id, std::string_view rule_id) {
  auto rows = TRY(pool.exec("DELETE FROM export_rules WHERE tenant_id = $1 AND id = $2",
                            pg::Params().add(tenant_id).add(rule_id)));
  return rows.affected();
}

}  // namespace db::app_db::export_rules
