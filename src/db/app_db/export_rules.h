// Rows of `export_rules`: a tenant's rules in run order (all, or the enabled ones), one rule by
// id, and the writes of the rule commands. Every statement is scoped to the tenant in the
// statement itself. One statement per call (reorder: one transaction); safe from any worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"
#include "records/export_rules.h"

namespace db::app_db::export_rules {

// Ordered by sort_order, then created_at. A JSON column that does not read fails the call with
// InvalidData "Invalid conditions JSON: ...", "Invalid action JSON: ..." or "Invalid fallback JSON: ...".
DbResult<std::vector<records::ExportRule>> get_export_rules(pg::Pool& pool, std::string_view tenant_id);
// The same list without the disabled rules.
DbResult<std::vector<records::ExportRule>> get_enabled_export_rules(pg::Pool& pool, std::string_view tenant_id);
// The tenant's rule with this id; nothing when the tenant has none.
DbResult<std::optional<records::ExportRule>> get_export_rule(pg::Pool& pool, std::string_view tenant_id,
                                                             std::string_view rule_id);

// One more than the tenant's highest sort order, at most 2147483647; 0 for a tenant without rules.
DbResult<std::int32_t> next_sort_order(pg::Pool& pool, std::string_view tenant_id);

// The three JSON column texts of a rule.
struct RuleTexts {
  std::string conditions, action, fallback;
};

// Inserts `rule` (its id, tenant, created_at and updated_at included).
DbResult<void> insert_export_rule(pg::Pool& pool, const records::ExportRule& rule, const RuleTexts& texts);

// Rewrites every field of the input but id, tenant and created_at; the number of rows changed.
DbResult<std::int64_t> update_export_rule(pg::Pool& pool, std::string_view tenant_id, std::string_view rule_id,
                                          const records::ExportRuleInput& input, const RuleTexts& texts,
                                          std::string_view now);

// Sets enabled and updated_at; the number of rows changed.
DbResult<std::int64_t> set_export_rule_enabled(pg::Pool& pool, std::string_view tenant_id, std::string_view rule_id,
                                               bool enabled, std::string_view now);

// Gives each listed rule of the tenant its position as sort order, in one transaction; a later
// repeat of an id wins, and an id of no rule of the tenant (gone, or another's) is skipped.
DbResult<void> reorder_export_rules(pg::Pool& pool, std::string_view tenant_id, const std::vector<std::string>& rule_ids,
                                    std::string_view now);

// The number of rows deleted.
DbResult<std::int64_t> delete_export_rule(pg::Pool& pool, std::string_view tenant_id, std::string_view rule_id);

}  // namespace db::app_db::export_rules
