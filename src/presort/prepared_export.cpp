/*
 * Carries a presort export from claimed leads to a finished CSV, reserving barcode serials on the
 * way and asking for their release when no CSV results. Preparation commits its reservation before
 * any output exists, and its result goes to one of two writers: one replaces a granted file, the
 * other uploads an object. Both set up a guard first, which releases the serials when the scope
 * ends unless told to keep them. The preview takes a shorter path that stops at counts and
 * reserves nothing.
 */
#include "presort/prepared_export.h"

#include <algorithm>
#include <unordered_set>

#include "core/uuid.h"
#include "db/app_db/imb_serials.h"
#include "db/app_db/leads.h"
#include "db/app_db/tenants.h"
#include "db/app_db/usage.h"
#include "db/leads_db/leads.h"
#include "presort/addresses.h"
#include "presort/engine.h"

namespace presort {
namespace {

using db::app_db::DbResult;
namespace serials = db::app_db::imb_serials;

}  // namespace

kv::Result<PresortStatistics> preview_statistics(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                                 const std::string& tenant_id,
                                                 const std::vector<std::string>& claimed_lead_ids,
                                                 const PresortOptions& options) {
  auto claims = TRY(db::app_db::leads::get_claimed_leads(app_pool, tenant_id, {}, 100000, 0));
  const std::unordered_set<std::string> wanted(claimed_lead_ids.begin(), claimed_lead_ids.end());
  ClaimsByLead by_lead;
  std::vector<std::int64_t> lead_ids;
  for (auto& c : claims) {
    if (!wanted.contains(c.id)) continue;
    lead_ids.push_back(c.lead_id);
    auto lead_id = c.lead_id;
    // When two wanted claims name the same lead, the later one replaces the earlier, so the map
    // holds one claim per lead although lead_ids then lists that id twice.
    by_lead.insert_or_assign(lead_id, std::move(c));
  }
  std::vector<records::Lead> leads;
  // With no matching claim the catalogue is not queried, and the statistics are computed from an
  // empty lead list.
  if (!lead_ids.empty()) leads = TRY(db::leads_db::get_leads_by_ids(*leads_db.pool, lead_ids));
  auto addresses = build_presort_addresses(leads, by_lead);
  return compute_presort_statistics(addresses, options);
}

kv::Result<std::optional<std::string>> mailer_id_of(db::pg::Pool& pool, const std::string& tenant_id) {
  auto tenant = TRY(db::app_db::tenants::get_tenant(pool, tenant_id));
  // A missing tenant row is an error, while a tenant without a Mailer ID is a success holding an
  // empty optional; callers have to tell the two apart.
  if (!tenant) return kv::fail("Tenant not found");
  return tenant->usps_mailer_id;
}

kv::Result<PreparedExport> prepare_export(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                          const std::string& tenant_id,
                                          const std::vector<std::string>& claimed_lead_ids,
                                          const std::optional<std::string>& mailer_id, const PresortOptions& options,
                                          const std::function<kv::Result<void>()>& may_write) {
  PreparedExport p;
  p.data = TRY(gather_presort_data(app_pool, leads_db, tenant_id, claimed_lead_ids));
  p.mailing = presort_mailing(p.data, options);
  p.export_id = core::random_uuid();
  // Without a Mailer ID this whole block is skipped: may_write is not asked, barcodes stays empty
  // and reserved stays false, so a later Reservation has nothing to release.
  if (mailer_id) {
    auto ids = piece_claim_ids(p.mailing);
    // Asked before the transaction begins, so a refusal returns with no serial taken.
    TRY(may_write());
    DbResult<db::pg::Transaction> begun = app_pool.begin();
    auto tx = TRY(std::move(begun));
    DbResult<std::vector<serials::ReservedSerial>> reserved = serials::reserve_imb_serial_numbers(
        tx, tenant_id, *mailer_id, p.export_id, ids, static_cast<std::uint32_t>(ids.size()));
    auto got = TRY(std::move(reserved));
    // The serials must be committed before any output carries them. From here a rollback can no
    // longer return them; that falls to the Reservation the writers create from this result.
    DbResult<void> committed = tx.commit();
    TRY(std::move(committed));
    p.reserved = !got.empty();
    p.serials = got.size();
    p.barcodes = barcode_texts(p.mailing, *mailer_id, got, options.marketing);
  }
  return p;
}

// Copies the ids but keeps a reference to the pool, which must therefore outlive the guard; the
// PreparedExport need not.
Reservation::Reservation(db::pg::Pool& pool, std::string tenant_id, const PreparedExport& p)
    : pool_(pool), tenant_id_(std::move(tenant_id)), export_id_(p.export_id), active_(p.reserved) {}

// The release result is discarded because a destructor has no caller to hand it to. The tenant and
// export ids alone identify what to release, so no list of serials is kept.
Reservation::~Reservation() {
  if (active_) (void)serials::release_export(pool_, tenant_id_, export_id_);
}

kv::Result<exports::WrittenExport> write_presort_file(db::pg::Pool& pool, const std::string& tenant_id,
                                                      const PreparedExport& p, const shell::FileGrant& target,
                                                      bool with_barcodes, const std::vector<records::ExportRule>& rules,
                                                      const std::vector<std::string>& columns, bool with_event) {
  // Declared before the file so that it is destroyed after it: on an early return the unfinished
  // output is dropped first and the serials are given back last.
  Reservation reservation(pool, tenant_id, p);
  auto file = TRY(shell::ReplacingFile::open(target));
  auto written = TRY(write_presort_export(p.data, p.mailing, p.barcodes, with_barcodes, rules, columns, with_event,
                                          [&](std::string_view line) { return file.write(line); }));
  // Has to come before keep(): if the commit fails, TRY returns with the guard still active and
  // the serials are released.
  TRY(file.commit());
  reservation.keep();
  return written;
}

kv::Result<StoredPresortExport> store_presort_export(db::pg::Pool& pool, const std::string& tenant_id,
                                                     const std::string& user_id, core::UserRole role,
                                                     const PreparedExport& p, bool with_barcodes,
                                                     const std::vector<records::ExportRule>& rules,
                                                     const std::vector<std::string>& columns, bool with_event,
                                                     const std::function<std::string()>& file_name,
                                                     std::string_view command) {
  Reservation reservation(pool, tenant_id, p);
  std::string csv;
  // The whole CSV is collected in memory and the line writer cannot fail, so an error here comes
  // from building the rows and nothing has been uploaded yet.
  auto written = TRY(write_presort_export(p.data, p.mailing, p.barcodes, with_barcodes, rules, columns, with_event,
                                          [&](std::string_view line) {
                                            csv += line;
                                            return kv::Result<void>{};
                                          }));
  auto uploaded = storage::operations::exports::upload_export(pool, tenant_id, user_id, role, file_name(),
                                                              std::vector<std::uint8_t>(csv.begin(), csv.end()), "text/csv");
  if (!uploaded) {
    // A stored object carries the serials even when a later step failed.
    if (uploaded.error().object_stored) reservation.keep();
    return kv::fail(storage::operations::exports::failed_upload_text(command, uploaded.error()));
  }
  reservation.keep();
  return StoredPresortExport{std::move(written), std::move(*uploaded)};
}

DbResult<void> record_presort_usage(db::pg::Pool& pool, const std::string& tenant_id, const std::string& user_id,
                                    std::int32_t pieces) {
  // Only success or failure is passed on.
  TRY(db::app_db::usage::record_usage(pool, tenant_id, user_id, "presort", pieces));
  return {};
}

}  // namespace presort
