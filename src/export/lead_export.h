// The steps the lead exports share (the catalogue export, the claimed-lead exports to a file
// and to cloud storage, and the presorted exports): the webhook record of an exported lead, the
// defendant name whose gender is predicted, the rule choice, the gathering of the claimed-lead
// data with its "export:progress" events, each lead's row context, and the lines of both CSV
// layouts handed to a line writer. Blocking (database and AI calls); safe from any worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
#include "records/claimed.h"
#include "records/export_results.h"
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

// Receives one whole line, its "\n" included; a failure stops the export with its text.
using LineWriter = std::function<kv::Result<void>(std::string_view line)>;

// The webhook side of a written export.
struct WrittenExport {
  std::uint64_t count = 0;
  records::LeadExportedText leads;  // one record per line, in line order
};

// The claim that stands for each lead among the selected claims (the oldest selected one).
struct ClaimOfLead {
  std::string claim_id;
  bool enriched = false;
  bool validated = false;
};

// The tenant's claims among `claimed_lead_ids` (of its 100000 newest), read in one statement.
struct ClaimSelection {
  std::vector<std::int64_t> lead_ids;  // distinct, newest claim first
  std::unordered_map<std::int64_t, ClaimOfLead> by_lead;
};

// Each selected claim is handed to `keep` (newest first) when given. Fails with the database's text.
kv::Result<ClaimSelection> read_claim_selection(db::pg::Pool& app_pool, std::string_view tenant_id,
                                                const std::vector<std::string>& claimed_lead_ids,
                                                const std::function<void(records::ClaimedLead&&)>& keep = {});

// The lead rows of a claim selection in lead id order, each with its charges, judge name and
// claim flags (no gender), read from one snapshot of the catalogue through cursors: the rows
// are counted first, then the leads and their charges are walked once, side by side, by a
// reading thread that stays a few hundred rows ahead of next(). Holds one catalogue connection
// (and the thread) until destroyed; `claims` must outlive it; not shared between threads.
class ClaimedRowStream {
 public:
  static kv::Result<ClaimedRowStream> open(const db::leads_db::LeadsDatabase& leads_db, const ClaimSelection& claims);
  ClaimedRowStream(ClaimedRowStream&&) noexcept;
  ~ClaimedRowStream();

  // The number of rows the stream gives.
  std::uint64_t size() const;
  // The next row's context; nothing after the last. A failed read ends the stream with its text.
  kv::Result<std::optional<LeadExportInput>> next();

  struct State;

 private:
  explicit ClaimedRowStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A claimed-lead export whose claims and defendant names are read: "Fetching lead records..."
// (with the ids as sent) and "Fetching charges and details..." are broadcast, and "No leads
// found" fails it when no lead row remains. Holds no database connection between calls.
class ClaimedExport {
 public:
  static kv::Result<ClaimedExport> prepare(shell::App& app, const ExportSources& sources, std::string_view tenant_id,
                                           const std::vector<std::string>& claimed_lead_ids);

  // Broadcasts "Predicting genders...", predicts every name with its gender event (no
  // connection held while the AI service answers), then opens a ClaimedRowStream and writes
  // the header with the rule columns and each row's line (with its rule values); the stream is
  // closed when this returns. With `with_records` the webhook records are kept too (the
  // claim's enriched flag and, with rule columns, the custom fields); the count always is.
  kv::Result<WrittenExport> write(const std::vector<records::ExportRule>& rules,
                                  const std::vector<std::string>& columns, bool with_records, const LineWriter& write);

 private:
  ClaimedExport(shell::App& app, const ExportSources& sources, std::unique_ptr<ClaimSelection> claims,
                std::vector<std::optional<std::string>> names);
  shell::App* app_;
  const ExportSources* sources_;
  std::unique_ptr<ClaimSelection> claims_;  // the stream reads it
  std::vector<std::optional<std::string>> names_;  // the gender name of each lead, in lead id order
};

// One lead's row context from the gathered data (the lead copied).
LeadExportInput claimed_row_context(const ClaimedExportData& data, const records::Lead& lead);

// The 20-column catalogue export: header and one line per lead, the gender in the 16th cell.
std::string lead_export_header(const std::vector<std::string>& rule_columns);
std::string lead_export_row(const records::Lead& lead, const std::optional<std::string>& gender,
                            const std::vector<std::string>& rule_values);

}  // namespace exports
