/*
 * Previews and runs presorted exports of claimed leads, to a local file or to cloud storage. Both
 * exports follow one path: load the session, read the mailer id and export rules, let
 * presort::prepare_export sort the mailing and take barcode serials, write the output, then record
 * usage, mark the leads and announce the export. A ProducerStep is carried through and asked again
 * between the writes. Because earlier writes stay in place when a later step is refused, each such
 * question carries a text of what already stands.
 */
#include "commands/presort.h"

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "commands/export.h"
#include "db/app_db/leads.h"
#include "db/app_db/usage.h"
#include "export/lead_export.h"
#include "export/rules.h"
#include "presort/prepared_export.h"
#include "records/presort.h"
#include "records/webhooks.h"
#include "shell/file_grants.h"

namespace commands {
namespace {

using codec::Json;
using RuleIds = std::optional<std::vector<std::string>>;

// What of a presorted export stands once its serials were taken, and its rows `where` when given.
std::string presort_stands(const presort::PreparedExport& p, std::optional<std::string> where, std::uint64_t written) {
  // With 1 serial and no place this gives "1 barcode serial taken; no file written". With 3
  // serials and a place, the text names the leads written and the place, then ", with 3 barcode
  // serials taken; none marked exported". With 0 serials the middle clause is left out.
  const std::string serials = std::to_string(p.serials) + (p.serials == 1 ? " barcode serial" : " barcode serials");
  if (!where) return serials + " taken; no file written";
  std::string text = leads_text(written) + " " + *where;
  if (p.serials > 0) text += ", with " + serials + " taken";
  return text + "; none marked exported";
}

// Before the write that follows the reservation: the serials stand when there are any.
kv::Result<void> writes_after_reserving(ProducerStep& step, const presort::PreparedExport& p) {
  // Without serials nothing stands yet, so the plain question is enough; presort_stands would
  // otherwise say "0 barcode serials taken".
  if (p.serials == 0) return step.writes();
  return export_writes(step, presort_stands(p, std::nullopt, 0));
}

// A template because the file and cloud results are separate types with the same count fields. The
// total comes from the caller, which passes the number of leads written; the other counts come
// from the mailing.
template <class Result>
void fill_counts(Result& r, const presort::PresortedMailing& m, std::uint64_t total_leads) {
  r.total_leads = total_leads;
  r.presorted_count = m.result.addresses.size();
  r.excluded_count = m.result.excluded.size();
  r.bundle_count = m.result.bundles.size();
  r.bundles = m.result.bundles;
  r.statistics = m.summary;
}

kv::Result<Json> preview_presort(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto mail_class = TRY(in.arg<std::string>("mailClass"));
  auto exclude = TRY(in.arg<bool>("excludeNonDeliverable"));
  auto user = TRY(guard::load_session_user(state->app_db));
  // Checked after the session, so a caller who is not signed in gets the session's error even with
  // an empty list.
  if (claimed_lead_ids.empty()) return kv::fail("No leads to preview");
  const presort::PresortOptions options{presort::is_marketing(mail_class), exclude};
  return records::encode(TRY(presort::preview_statistics(*state->app_db.pool, state->leads_db, user.tenant_id,
                                                         claimed_lead_ids, options)));
}

kv::Result<Json> export_claimed_leads_with_presort(shell::Invocation& in) {
  // The step is opened before any argument is decoded and gets its tenant through step.of once the
  // session is known.
  auto step = TRY(ProducerStep::owe(webhooks::WebhookEvent::LeadExported));
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto file_path = TRY(in.arg<std::string>("filePath"));
  auto mail_class = TRY(in.arg<std::string>("mailClass"));
  auto exclude = TRY(in.arg<bool>("excludeNonDeliverable"));
  auto rule_ids = TRY(in.arg<RuleIds>("ruleIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  step.of(user.tenant_id);
  if (claimed_lead_ids.empty()) return kv::fail("No leads to export");
  // The path must pass the grants before prepare_export runs, so a refused path costs no serials.
  // The file is written to target; file_path serves the messages and the result.
  const auto target = TRY(shell::file_grants().check(file_path));
  auto& pool = *state->app_db.pool;
  // The id may be absent without stopping the export: prepare_export receives the optional itself,
  // the file writer just whether there is one.
  const auto mailer_id = TRY(presort::mailer_id_of(pool, user.tenant_id));
  const presort::PresortOptions options{presort::is_marketing(mail_class), exclude};

  const auto rules = exports::load_export_rules(pool, user.tenant_id, rule_ids);
  const auto columns = exports::collect_rule_columns(rules);
  // The callback lets prepare_export put the step's question itself. It holds step by reference,
  // so it is valid just for this call.
  auto p = TRY(presort::prepare_export(pool, state->leads_db, user.tenant_id, claimed_lead_ids, mailer_id, options,
                                       [&] { return step.writes(); }));
  TRY(writes_after_reserving(step, p));
  auto written = TRY(presort::write_presort_file(pool, user.tenant_id, p, target, mailer_id.has_value(), rules, columns,
                                                       step.subscribed(in.app(), *state)));

  // Usage is counted in presorted addresses, the same number as presorted_count, and not in leads
  // written.
  const auto pieces = static_cast<std::int32_t>(p.mailing.result.addresses.size());
  // Built once for the two questions below. It ends in "none marked exported", so it holds only
  // until mark_exported_or_report and must not be used after it.
  const auto stands = presort_stands(p, "written to " + file_path, written.count);
  TRY(export_writes(step, stands));
  TRY(presort::record_presort_usage(pool, user.tenant_id, user.user_id, pieces));
  // Asked a second time because recording the usage lies between the first question and the
  // marking.
  TRY(export_writes(step, stands));
  // Gets the whole claimed list, including leads whose addresses were excluded from the mailing.
  mark_exported_or_report(pool, user.tenant_id, claimed_lead_ids);
  // The leads are handed over here and must not be read afterwards; written.count is a separate
  // member and is still used for the result.
  announce_export(step, in.app(), *state, user.tenant_id, std::move(written.leads), written.count, file_path, user.user_id);
  records::PresortExportResult result;
  result.file_path = file_path;
  fill_counts(result, p.mailing, written.count);
  return records::encode(result);
}

// Follows the file export with three differences: no path is taken or checked, the file name is
// made by a callback, and usage is recorded after the marking and the announcement instead of
// before them.
kv::Result<Json> export_claimed_leads_cloud_with_presort(shell::Invocation& in) {
  auto step = TRY(ProducerStep::owe(webhooks::WebhookEvent::LeadExported));
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto mail_class = TRY(in.arg<std::string>("mailClass"));
  auto exclude = TRY(in.arg<bool>("excludeNonDeliverable"));
  auto rule_ids = TRY(in.arg<RuleIds>("ruleIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  step.of(user.tenant_id);
  if (claimed_lead_ids.empty()) return kv::fail("No leads to export");
  const auto role = user.role;
  auto& pool = *state->app_db.pool;
  const auto mailer_id = TRY(presort::mailer_id_of(pool, user.tenant_id));
  const presort::PresortOptions options{presort::is_marketing(mail_class), exclude};

  const auto rules = exports::load_export_rules(pool, user.tenant_id, rule_ids);
  const auto columns = exports::collect_rule_columns(rules);
  auto p = TRY(presort::prepare_export(pool, state->leads_db, user.tenant_id, claimed_lead_ids, mailer_id, options,
                                       [&] { return step.writes(); }));
  TRY(writes_after_reserving(step, p));
  auto stored = TRY(presort::store_presort_export(pool, user.tenant_id, user.user_id, role, p, mailer_id.has_value(),
                                                  rules, columns, step.subscribed(in.app(), *state),
                                                  [] { return export_file_name("presort_export"); }, in.name()));

  // The object is stored and its serials taken: a failed mark is only reported.
  TRY(export_writes(step, presort_stands(p, "stored in " + stored.uploaded.path, stored.written.count)));
  mark_exported_or_report(pool, user.tenant_id, claimed_lead_ids);
  announce_export(step, in.app(), *state, user.tenant_id, std::move(stored.written.leads), stored.written.count,
                  stored.uploaded.download_url, user.user_id);
  // From here the object is stored and the event announced, so an error in recording usage does
  // not take the export back.
  const auto pieces = static_cast<std::int32_t>(p.mailing.result.addresses.size());
  // A failure here becomes the command's error. The export_cloud count that follows adds 1 per
  // export, whatever its size, and its result is dropped.
  TRY(presort::record_presort_usage(pool, user.tenant_id, user.user_id, pieces));
  (void)db::app_db::usage::record_usage(pool, user.tenant_id, user.user_id, "export_cloud", 1);
  records::CloudPresortExportResult result;
  result.cloud_path = stored.uploaded.path;
  result.download_url = stored.uploaded.download_url;
  fill_counts(result, p.mailing, stored.written.count);
  return records::encode(result);
}

}  // namespace

void register_presort_commands(shell::Dispatcher& d) {
  d.add("preview_presort", shell::Mode::Task, guarded_read(preview_presort));
  d.add("export_claimed_leads_with_presort", shell::Mode::Task, guarded(export_claimed_leads_with_presort));
  // The upload waits on a remote peer, so it runs on the cloud export lane and not among the
  // tasks.
  d.add("export_claimed_leads_cloud_with_presort", d.app().lane(kCloudExportLaneName, kCloudExportLane),
        guarded(export_claimed_leads_cloud_with_presort));
}

}  // namespace commands
