#include "commands/presort.h"

#include <chrono>
#include <ctime>
#include <unordered_set>

#include "app_state.h"
#include "commands/export.h"
#include "auth/session.h"
#include "commands/common.h"
#include "db/app_db/imb_serials.h"
#include "db/app_db/leads.h"
#include "db/app_db/tenants.h"
#include "db/app_db/usage.h"
#include "db/leads_db/leads.h"
#include "export/lead_export.h"
#include "export/rules.h"
#include "guard.h"
#include "presort/addresses.h"
#include "presort/engine.h"
#include "presort/presort_export.h"
#include "records/presort.h"
#include "records/webhooks.h"
#include "shell/file_grants.h"
#include "storage/operations/exports.h"

namespace commands {
namespace {

using codec::Json;
using db::app_db::DbResult;
using RuleIds = std::optional<std::vector<std::string>>;
namespace serials = db::app_db::imb_serials;

// Claims per marking statement: the statement binds one parameter per id.
constexpr std::size_t kIdsPerMark = 5000;

kv::Result<Json> preview_presort(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto mail_class = TRY(in.arg<std::string>("mailClass"));
  auto exclude = TRY(in.arg<bool>("excludeNonDeliverable"));
  auto user = TRY(guard::load_session_user(state->app_db));
  if (claimed_lead_ids.empty()) return kv::fail("No leads to preview");
  const presort::PresortOptions options{presort::is_marketing(mail_class), exclude};

  auto claims = TRY(db::app_db::leads::get_claimed_leads(*state->app_db.pool, user.tenant_id, {}, 100000, 0));
  const std::unordered_set<std::string> wanted(claimed_lead_ids.begin(), claimed_lead_ids.end());
  presort::ClaimsByLead by_lead;
  std::vector<std::int64_t> lead_ids;
  for (auto& c : claims) {
    if (!wanted.contains(c.id)) continue;
    lead_ids.push_back(c.lead_id);
    auto lead_id = c.lead_id;
    by_lead.insert_or_assign(lead_id, std::move(c));
  }
  std::vector<records::Lead> leads;
  if (!lead_ids.empty()) leads = TRY(db::leads_db::get_leads_by_ids(*state->leads_db.pool, lead_ids));
  auto addresses = presort::build_presort_addresses(leads, by_lead);
  return records::encode(presort::compute_presort_statistics(addresses, options));
}

// The tenant's Mailer ID: barcodes are on whenever one is set, whatever its text.
kv::Result<std::optional<std::string>> mailer_id_of(db::pg::Pool& pool, const std::string& tenant_id) {
  auto tenant = TRY(db::app_db::tenants::get_tenant(pool, tenant_id));
  if (!tenant) return kv::fail("Tenant not found");
  return tenant->usps_mailer_id;
}

// What both presorted exports hand on after gathering, presorting and reserving.
struct PreparedExport {
  presort::PresortExportData data;
  presort::PresortedMailing mailing;
  std::unordered_map<std::int64_t, std::string> barcodes;
  std::string export_id;
  bool reserved = false;
};

// Removes an export's serials unless the file carrying them was put in place (kept).
class Reservation {
 public:
  Reservation(db::pg::Pool& pool, std::string tenant_id, const PreparedExport& p)
      : pool_(pool), tenant_id_(std::move(tenant_id)), export_id_(p.export_id), active_(p.reserved) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (active_) (void)serials::release_export(pool_, tenant_id_, export_id_);
  }
  void keep() { active_ = false; }

 private:
  db::pg::Pool& pool_;
  std::string tenant_id_, export_id_;
  bool active_;
};

// Gathers and presorts; with a Mailer ID reserves one serial per piece in one short transaction
// (no connection is held while the export goes on).
kv::Result<PreparedExport> prepare(AppState& state, const std::string& tenant_id,
                                   const std::vector<std::string>& claimed_lead_ids,
                                   const std::optional<std::string>& mailer_id, const presort::PresortOptions& options) {
  PreparedExport p;
  auto& pool = *state.app_db.pool;
  p.data = TRY(presort::gather_presort_data(pool, state.leads_db, tenant_id, claimed_lead_ids));
  p.mailing = presort::presort_mailing(p.data, options);
  p.export_id = auth::random_uuid();
  if (mailer_id) {
    auto ids = presort::piece_claim_ids(p.mailing);
    DbResult<db::pg::Transaction> begun = pool.begin();
    auto tx = TRY(std::move(begun));
    DbResult<std::vector<serials::ReservedSerial>> reserved = serials::reserve_imb_serial_numbers(
        tx, tenant_id, *mailer_id, p.export_id, ids, static_cast<std::uint32_t>(ids.size()));
    auto got = TRY(std::move(reserved));
    DbResult<void> committed = tx.commit();
    TRY(std::move(committed));
    p.reserved = !got.empty();
    p.barcodes = presort::barcode_texts(p.mailing, *mailer_id, got, options.marketing);
  }
  return p;
}

DbResult<void> record_presort_usage(db::pg::Pool& pool, const std::string& tenant_id, const std::string& user_id,
                                    std::int32_t quantity) {
  TRY(db::app_db::usage::record_usage(pool, tenant_id, user_id, "presort", quantity));
  return {};
}

DbResult<void> mark_exported(db::pg::Pool& pool, const std::string& tenant_id, const std::vector<std::string>& ids) {
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerMark) {
    std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                  ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kIdsPerMark)));
    TRY(db::app_db::leads::mark_exported(pool, tenant_id, part));
  }
  return {};
}

template <class Result>
void fill_counts(Result& r, const presort::PresortedMailing& m, std::uint64_t total_leads) {
  r.total_leads = total_leads;
  r.presorted_count = m.result.addresses.size();
  r.excluded_count = m.result.excluded.size();
  r.bundle_count = m.result.bundles.size();
  r.bundles = m.result.bundles;
  r.statistics = m.summary;
}

kv::Result<Json> export_claimed_leads_with_presort(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto file_path = TRY(in.arg<std::string>("filePath"));
  auto mail_class = TRY(in.arg<std::string>("mailClass"));
  auto exclude = TRY(in.arg<bool>("excludeNonDeliverable"));
  auto rule_ids = TRY(in.arg<RuleIds>("ruleIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  if (claimed_lead_ids.empty()) return kv::fail("No leads to export");
  const auto target = TRY(shell::file_grants().check(file_path));
  auto& pool = *state->app_db.pool;
  const auto mailer_id = TRY(mailer_id_of(pool, user.tenant_id));
  const presort::PresortOptions options{presort::is_marketing(mail_class), exclude};

  const auto rules = exports::load_export_rules(pool, user.tenant_id, rule_ids);
  const auto columns = exports::collect_rule_columns(rules);
  auto p = TRY(prepare(*state, user.tenant_id, claimed_lead_ids, mailer_id, options));
  // Until the file is in place a failure gives the serials back.
  Reservation reservation(pool, user.tenant_id, p);
  auto file = TRY(shell::ReplacingFile::open(target));
  auto written = TRY(presort::write_presort_export(p.data, p.mailing, p.barcodes, mailer_id.has_value(), rules, columns,
                                                   [&](std::string_view line) { return file.write(line); }));
  TRY(file.commit());
  reservation.keep();

  const auto pieces = static_cast<std::int32_t>(p.mailing.result.addresses.size());
  TRY(record_presort_usage(pool, user.tenant_id, user.user_id, pieces));
  (void)mark_exported(pool, user.tenant_id, claimed_lead_ids);
  records::LeadExportedData data{std::move(written.records), written.count, file_path, user.user_id};
  announce_export(*state, user.tenant_id, data);
  records::PresortExportResult result;
  result.file_path = file_path;
  fill_counts(result, p.mailing, written.count);
  return records::encode(result);
}

kv::Result<Json> export_claimed_leads_cloud_with_presort(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto mail_class = TRY(in.arg<std::string>("mailClass"));
  auto exclude = TRY(in.arg<bool>("excludeNonDeliverable"));
  auto rule_ids = TRY(in.arg<RuleIds>("ruleIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  if (claimed_lead_ids.empty()) return kv::fail("No leads to export");
  const auto role = TRY(guard::load_session_user_for_storage(state->app_db)).role;
  auto& pool = *state->app_db.pool;
  const auto mailer_id = TRY(mailer_id_of(pool, user.tenant_id));
  const presort::PresortOptions options{presort::is_marketing(mail_class), exclude};

  const auto rules = exports::load_export_rules(pool, user.tenant_id, rule_ids);
  const auto columns = exports::collect_rule_columns(rules);
  auto p = TRY(prepare(*state, user.tenant_id, claimed_lead_ids, mailer_id, options));
  // Until the file is stored a failure gives the serials back; once stored they stay taken.
  Reservation reservation(pool, user.tenant_id, p);
  std::string csv;
  auto written = TRY(presort::write_presort_export(p.data, p.mailing, p.barcodes, mailer_id.has_value(), rules, columns,
                                                   [&](std::string_view line) {
                                                     csv += line;
                                                     return kv::Result<void>{};
                                                   }));
  auto uploaded = storage::operations::exports::upload_export(pool, user.tenant_id, user.user_id, role,
                                                              export_file_name("presort_export"),
                                                              std::vector<std::uint8_t>(csv.begin(), csv.end()), "text/csv");
  if (!uploaded) {
    // A stored object carries the serials even when a later step failed.
    if (uploaded.error().object_stored) reservation.keep();
    return kv::fail("Failed to upload to cloud storage: " + storage::debug_text(uploaded.error()));
  }
  reservation.keep();
  csv = {};

  TRY(mark_exported(pool, user.tenant_id, claimed_lead_ids));
  records::LeadExportedData data{std::move(written.records), written.count, uploaded->download_url, user.user_id};
  announce_export(*state, user.tenant_id, data);
  const auto pieces = static_cast<std::int32_t>(p.mailing.result.addresses.size());
  TRY(record_presort_usage(pool, user.tenant_id, user.user_id, pieces));
  (void)db::app_db::usage::record_usage(pool, user.tenant_id, user.user_id, "export_cloud", 1);
  records::CloudPresortExportResult result;
  result.cloud_path = uploaded->path;
  result.download_url = uploaded->download_url;
  fill_counts(result, p.mailing, written.count);
  return records::encode(result);
}

}  // namespace

void register_presort_commands(shell::Dispatcher& d) {
  d.add("preview_presort", shell::Mode::Task, guarded(preview_presort));
  d.add("export_claimed_leads_with_presort", shell::Mode::Task, guarded(export_claimed_leads_with_presort));
  d.add("export_claimed_leads_cloud_with_presort", shell::Mode::Task, guarded(export_claimed_leads_cloud_with_presort));
}

}  // namespace commands
