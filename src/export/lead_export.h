// The steps the lead exports share (the catalogue export, the claimed-lead exports to a file
// and to cloud storage, and the presorted exports): the webhook record of an exported lead, the
// defendant name whose gender is predicted, the rule choice, the gathering of the claimed-lead
// data with its "export:progress" events, each lead's row context, and the lines of both CSV
// layouts handed to a line writer. Blocking (database and AI calls); safe from any worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "db/gender_db.h"
#include "db/leads_db/mod.h"
#include "db/pg/pool.h"
#include "export/types.h"
#include "records/export_results.h"
#include "records/claimed.h"
#include "records/export_rules.h"
#include "records/leads.h"
#include "records/webhooks.h"
#include "shell/app.h"

namespace exports {

// The summary of one exported lead for the "lead_exported" webhook; contact members only when
// `enriched`. `custom_fields` is left absent.
records::ExportLeadRecord build_export_lead_record(const records::Lead& lead, bool enriched);

// Gives the record its custom fields: column i -> value i up to the shorter list. Call it only
// when the export has rule columns.
void set_custom_fields(records::ExportLeadRecord& record, const std::vector<std::string>& columns,
                       const std::vector<std::string>& values);

// The trimmed first name, else the first word of the trimmed last name, else nothing. With
// `log`, falling back to the last name prints an "[Export] Extracted ..." line.
std::optional<std::string> first_name_for_gender(const records::Lead& lead, bool log = false);

// Broadcasts "export:progress" to every page; never fails.
void emit_export_progress(shell::App& app, const records::ExportProgress& progress);

// With a list: the tenant's enabled rules whose id is listed, in the tenant's rule order (an
// empty list gives none). Without one: all enabled rules. A database failure gives none.
std::vector<records::ExportRule> load_export_rules(db::pg::Pool& pool, std::string_view tenant_id,
                                                   const std::optional<std::vector<std::string>>& rule_ids);

// Where the claimed-lead exports read from; no gender database means no predictions.
struct ExportSources {
  db::pg::Pool& app_pool;
  const db::leads_db::LeadsDatabase& leads_db;
  db::GenderDatabase* gender_db = nullptr;
};

// The predicted gender of a defendant name, asked once per name (as prepared for the lookup)
// within one export: a name the AI service could not answer is not asked again. Not shared
// between threads.
class GenderMemo {
 public:
  explicit GenderMemo(const ExportSources& sources);
  // "M", "F" or "U"; nothing without an answer or a gender database.
  std::optional<std::string> predict(std::string_view name);

 private:
  const ExportSources& sources_;
  std::unordered_map<std::string, std::optional<std::string>> answers_;
};

// What a claimed-lead export is built from.
struct ClaimedExportData {
  std::vector<records::Lead> leads;  // in the order the catalogue returned them
  std::unordered_map<std::int64_t, std::string> claimed_id_by_lead;
  std::unordered_map<std::string, bool> enriched_by_claim;
  std::unordered_map<std::string, bool> validated_by_claim;
  std::unordered_map<std::int64_t, std::vector<records::LeadCharge>> charges_by_lead;  // none: unreadable
  std::unordered_map<std::int64_t, std::string> judge_by_id;
  std::unordered_map<std::int64_t, std::string> gender_by_lead;
};

// The charges of the leads by lead id (possibly empty lists), one statement per few thousand
// leads; the leads of a failing statement get no entry.
std::unordered_map<std::int64_t, std::vector<records::LeadCharge>> read_lead_charges(
    const db::leads_db::LeadsDatabase& db, const std::vector<records::Lead>& leads);

// The tenant's claims among `claimed_lead_ids` (of its 100000 newest) with their lead rows,
// without charges, judges or genders; each selected claim is handed to `keep` when given.
// Fails with the database's text, or "No leads found" when no lead row remains.
kv::Result<ClaimedExportData> read_claimed_rows(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                                std::string_view tenant_id,
                                                const std::vector<std::string>& claimed_lead_ids,
                                                const std::function<void(records::ClaimedLead&&)>& keep = {});
// Adds the charges (see read_lead_charges) and judge names (a failure leaves none) of its leads.
void read_lead_details(const db::leads_db::LeadsDatabase& leads_db, ClaimedExportData& data);

// The tenant's claimed leads among `claimed_lead_ids` (of its 100000 newest claims) with their
// lead rows, charges, judge names and predicted genders, broadcasting the fetching and gender
// progress. Fails with the database's text, or "No leads found" when no lead row remains.
kv::Result<ClaimedExportData> fetch_claimed_export_data(shell::App& app, const ExportSources& sources,
                                                        std::string_view tenant_id,
                                                        const std::vector<std::string>& claimed_lead_ids);

// One lead's row context from the gathered data (the lead copied).
LeadExportInput claimed_row_context(const ClaimedExportData& data, const records::Lead& lead);

// The claim's enriched flag of a lead of the data (false when it has no claim there).
bool claimed_enriched(const ClaimedExportData& data, std::int64_t lead_id);

// Receives one whole line, its "\n" included; a failure stops the export with its text.
using LineWriter = std::function<kv::Result<void>(std::string_view line)>;

// The webhook side of a written export.
struct WrittenExport {
  std::uint64_t count = 0;
  std::vector<records::ExportLeadRecord> records;  // one per line, in line order
};

// The claimed-lead CSV: the header with the rule columns, then one line per lead of `data` in
// order, each with its rule values; the records carry the claim's enriched flag and, with rule
// columns, the custom fields.
kv::Result<WrittenExport> write_claimed_export(const ClaimedExportData& data,
                                               const std::vector<records::ExportRule>& rules,
                                               const std::vector<std::string>& columns, const LineWriter& write);

// The 20-column catalogue export: header and one line per lead, the gender in the 16th cell.
std::string lead_export_header(const std::vector<std::string>& rule_columns);
std::string lead_export_row(const records::Lead& lead, const std::optional<std::string>& gender,
                            const std::vector<std::string>& rule_values);

}  // namespace exports
