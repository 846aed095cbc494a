/*
 * Exports leads as CSV, to a local file or to cloud storage, with extra columns from the tenant's
 * export rules. Each command first takes on the webhook event it will owe, names the tenant after
 * the guard, gathers its rows and asks the step again before its output becomes lasting. Only then
 * does it announce the event and record usage; the two commands for claimed leads mark them
 * exported in between. The command for unclaimed leads claims them first, so those claims stand
 * even if the file then fails.
 */
#include "commands/export.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "ai/gender_memo.h"
#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "commands/lanes.h"
#include "db/app_db/leads.h"
#include "db/app_db/usage.h"
#include "db/app_db/webhooks.h"
#include "db/leads_db/leads.h"
#include "export/lead_export.h"
#include "export/rules.h"
#include "records/export_results.h"
#include "records/webhooks.h"
#include "shell/file_grants.h"
#include "storage/operations/exports.h"

namespace commands {
namespace {

using codec::Json;
using db::app_db::DbResult;
using RuleIds = std::optional<std::vector<std::string>>;

// The gender database goes in as a raw pointer that the state still owns, so the state must
// outlive the sources.
exports::ExportSources sources_of(const AppState& state) {
  return {*state.app_db.pool, state.leads_db, state.gender_db.get()};
}

kv::Result<Json> export_leads_csv(shell::Invocation& in) {
  auto step = TRY(ProducerStep::owe(webhooks::WebhookEvent::LeadExported));
  auto state = TRY(in.state<AppState>());
  auto lead_ids = TRY(in.arg<std::vector<std::int64_t>>("leadIds"));
  auto file_path = TRY(in.arg<std::string>("filePath"));
  auto rule_ids = TRY(in.arg<RuleIds>("ruleIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  step.of(user.tenant_id);
  // Checked before the claims are made, so a path that is refused leaves nothing changed.
  const auto target = TRY(shell::file_grants().check(file_path));
  auto& pool = *state->app_db.pool;

  std::vector<records::Lead> leads;
  // An empty list of ids skips the query and ends in the same error as a list that finds no lead.
  if (!lead_ids.empty()) leads = TRY(db::leads_db::get_leads_by_ids(*state->leads_db.pool, lead_ids));
  if (leads.empty()) return kv::fail("No leads to export");
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  pairs.reserve(leads.size());
  for (const auto& l : leads) pairs.emplace_back(l.id, l.docket_number);
  // Kept outside the block because the stop message further down must say how many claims stand.
  std::size_t claimed = 0;
  {
    // The claims commit together or not at all.
    DbResult<db::pg::Transaction> begun = pool.begin();
    auto tx = TRY(std::move(begun));
    claimed = TRY(db::app_db::leads::insert_claimed_leads(tx, user.tenant_id, user.user_id, pairs)).size();
    // Asked between the insert and the commit: a refusal leaves the block with the transaction
    // uncommitted, so no claim stands once the exit has taken the event as lost.
    TRY(step.writes());
    DbResult<void> committed = tx.commit();
    TRY(std::move(committed));
  }

  const auto rules = exports::load_export_rules(pool, user.tenant_id, rule_ids);
  // The header and each row are built from this one list, which keeps their columns in step.
  const auto columns = exports::collect_rule_columns(rules);
  // The lines written here become the target file only with the commit below; an error before that
  // leaves without one.
  auto file = TRY(shell::ReplacingFile::open(target));
  TRY(file.write(exports::lead_export_header(columns) + "\n"));

  // Decides once, before the rows, whether the leads are also collected for the webhook. With no
  // subscriber the collector is sized for none and the loop skips that work.
  const bool subscribed = step.subscribed(in.app(), *state);
  records::LeadExportedText exported(subscribed ? leads.size() : 0);
  const auto sources = sources_of(*state);
  ai::GenderMemo genders(sources.gender_db, sources.app_pool);
  // Requests all the names ahead, before the second loop asks for the predictions one by one.
  for (const auto& lead : leads)
    if (auto name = exports::first_name_for_gender(lead)) genders.prefetch(*name);
  const std::uint64_t n = leads.size();
  // The index starts at 0 and progress at 1, so three leads report 1, 2 and 3 of 3. A lead without
  // a usable first name reports no progress.
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& lead = leads[i];
    std::optional<std::string> gender;
    if (auto name = exports::first_name_for_gender(lead, true)) {
      exports::emit_export_progress(in.app(), {i + 1, n, "Predicting gender: " + *name, "gender"});
      gender = genders.predict(*name);
    }
    exports::LeadExportInput context;
    context.lead = lead;
    context.judge_name = lead.judge_name;
    context.predicted_gender = gender;
    auto values = exports::apply_export_rules(rules, columns, context);
    TRY(file.write(exports::lead_export_row(lead, gender, values) + "\n"));
    // The CSV row is already written at this point; only the webhook's copy is skipped.
    if (!subscribed) continue;
    auto record = exports::build_export_lead_record(lead, false);
    if (!columns.empty()) exports::set_custom_fields(record, columns, values);
    exported.add(record);
  }
  // The last question before the file becomes final. With two claims committed, a refusal must
  // tell of them: "2 leads claimed; no file written". With none, nothing has been written yet and
  // the step's plain refusal is enough.
  TRY(claimed ? export_writes(step, leads_text(claimed) + " claimed; no file written") : step.writes());
  TRY(file.commit());
  // The lead records are no longer needed once the file is final; what follows uses the count
  // taken before the loop.
  leads = {};

  // Comes after the commit, so that subscribers are not told of a file that is not there.
  announce_export(step, in.app(), *state, user.tenant_id, std::move(exported), n, file_path, user.user_id);
  (void)db::app_db::usage::record_usage(pool, user.tenant_id, user.user_id, "export", 1);
  return records::encode(records::ExportFileResult{file_path, n});
}

// These leads are claimed already, so the first lasting change is the file itself, and the marks
// follow it.
kv::Result<Json> export_claimed_leads_csv(shell::Invocation& in) {
  auto step = TRY(ProducerStep::owe(webhooks::WebhookEvent::LeadExported));
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto file_path = TRY(in.arg<std::string>("filePath"));
  auto rule_ids = TRY(in.arg<RuleIds>("ruleIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  step.of(user.tenant_id);
  if (claimed_lead_ids.empty()) return kv::fail("No leads to export");
  const auto target = TRY(shell::file_grants().check(file_path));
  auto& pool = *state->app_db.pool;

  const auto sources = sources_of(*state);
  auto gathered = TRY(exports::ClaimedExport::prepare(in.app(), sources, user.tenant_id, claimed_lead_ids));
  const auto rules = exports::load_export_rules(pool, user.tenant_id, rule_ids);
  const auto columns = exports::collect_rule_columns(rules);
  auto file = TRY(shell::ReplacingFile::open(target));
  // Each line goes through the callback into the file, and a failed write goes back as the
  // callback's result. The subscription flag tells the writer whether the leads are wanted for the
  // webhook too.
  auto written = TRY(gathered.write(rules, columns, step.subscribed(in.app(), *state),
                                    [&](std::string_view line) { return file.write(line); }));
  // Nothing lasting has been done yet, so a refusal needs no account of what stands.
  TRY(step.writes());
  TRY(file.commit());

  // The file is final but the marks are not made, so a refusal here must name both, as in "1 lead
  // written to" the path, "none marked exported".
  TRY(export_writes(step, leads_text(written.count) + " written to " + file_path + "; none marked exported"));
  mark_exported_or_report(pool, user.tenant_id, claimed_lead_ids);
  announce_export(step, in.app(), *state, user.tenant_id, std::move(written.leads), written.count, file_path, user.user_id);
  (void)db::app_db::usage::record_usage(pool, user.tenant_id, user.user_id, "export", 1);
  return records::encode(records::ExportFileResult{file_path, written.count});
}

kv::Result<Json> export_claimed_leads_cloud(shell::Invocation& in) {
  auto step = TRY(ProducerStep::owe(webhooks::WebhookEvent::LeadExported));
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto rule_ids = TRY(in.arg<RuleIds>("ruleIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  step.of(user.tenant_id);
  const auto role = user.role;
  if (claimed_lead_ids.empty()) return kv::fail("No leads to export");
  auto& pool = *state->app_db.pool;

  const auto sources = sources_of(*state);
  auto gathered = TRY(exports::ClaimedExport::prepare(in.app(), sources, user.tenant_id, claimed_lead_ids));
  const auto rules = exports::load_export_rules(pool, user.tenant_id, rule_ids);
  const auto columns = exports::collect_rule_columns(rules);
  // The whole CSV is held in memory, since the upload takes it as one block.
  std::vector<std::uint8_t> csv;
  auto written = TRY(gathered.write(rules, columns, step.subscribed(in.app(), *state),
                                    [&](std::string_view line) {
                                      // Appending reports no error of its own, so the callback
                                      // answers success each time.
                                      csv.insert(csv.end(), line.begin(), line.end());
                                      return kv::Result<void>{};
                                    }));

  // The upload is this command's first lasting write, so the plain question is enough here.
  TRY(step.writes());
  auto uploaded = storage::operations::exports::upload_export(pool, user.tenant_id, user.user_id, role,
                                                              export_file_name("claimed_leads_export"), std::move(csv), "text/csv");
  // Returns before the marks: the leads stay as they were, and the step is dropped without
  // announcing its event.
  if (!uploaded) return kv::fail(storage::operations::exports::failed_upload_text(in.name(), uploaded.error()));

  // The export is stored by now, so a refusal names its path and says that the marks are missing.
  TRY(export_writes(step, leads_text(written.count) + " stored in " + uploaded->path + "; none marked exported"));
  mark_exported_or_report(pool, user.tenant_id, claimed_lead_ids);
  // Subscribers get the download address as the link here; the file commands pass the local path
  // instead.
  announce_export(step, in.app(), *state, user.tenant_id, std::move(written.leads), written.count, uploaded->download_url,
                  user.user_id);
  (void)db::app_db::usage::record_usage(pool, user.tenant_id, user.user_id, "export_cloud", 1);
  return records::encode(records::CloudExportResult{uploaded->path, uploaded->download_url, written.count});
}

}  // namespace

// Takes the collected leads by value, so callers move them in, and closes them with the count, the
// link and the user. Call it only once the export stands.
void announce_export(ProducerStep& step, shell::App& app, const AppState& state, const std::string& tenant_id,
                     records::LeadExportedText leads, std::uint64_t count, const std::string& link,
                     const std::string& user_id) {
  // The same read that decided whether the leads' text was written: a webhook made since gets
  // nothing rather than an event without its leads.
  if (!step.subscribed(app, state)) return;
  step.announce(app, state, leads.finish(count, link, user_id));
}

// For the questions asked after something has been written: it replaces the step's general refusal
// with one that says what stands. The caller passes that part without a full stop, which is added
// here.
kv::Result<void> export_writes(ProducerStep& step, std::string_view stands) {
  if (!step.writes()) return kv::fail(fmt::format("The export stopped when the application stopped: {}.", stands));
  return {};
}

// One gives "1 lead"; zero and two give "0 leads" and "2 leads".
std::string leads_text(std::uint64_t n) { return fmt::format("{} {}", n, n == 1 ? "lead" : "leads"); }

std::string export_file_name(std::string_view prefix) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // The time is UTC, and gmtime_r fills the caller's own struct, so commands on different threads
  // do not share a buffer.
  gmtime_r(&t, &tm);
  char stamp[32];
  // Hyphens stand in for the colons of the time, which some file systems do not allow in names.
  // The stamp has 19 characters and fits the buffer with its end mark.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  return std::string(prefix) + "_" + stamp + ".csv";
}

// A failure is only logged and the caller goes on, because the export itself already stands.
void mark_exported_or_report(db::pg::Pool& pool, const std::string& tenant_id, const std::vector<std::string>& ids) {
  if (auto marked = db::app_db::leads::mark_exported(pool, tenant_id, ids); !marked)
    std::fprintf(stderr, "[Export] Failed to mark leads as exported: %s\n", marked.error().text().c_str());
}

// The two commands that write local files share a lane, and the cloud export has its own.
void register_export_commands(shell::Dispatcher& d) {
  auto& files = d.app().lane(kFileExportLaneName, kFileExportLane);
  d.add("export_leads_csv", files, guarded(export_leads_csv));
  d.add("export_claimed_leads_csv", files, guarded(export_claimed_leads_csv));
  d.add("export_claimed_leads_cloud", d.app().lane(kCloudExportLaneName, kCloudExportLane),
        guarded(export_claimed_leads_cloud));
}

}  // namespace commands
