// The steps both presorted exports share: gathering the claimed leads' data (no progress
// events, no genders), the presort run with each lead's piece, the barcode texts of the pieces
// from their reserved serials, and the presort CSV lines in mailing order. Blocking (database
// reads); safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "db/app_db/imb_serials.h"
#include "db/leads_db/mod.h"
#include "db/pg/pool.h"
#include "export/lead_export.h"
#include "presort/addresses.h"
#include "presort/types.h"

namespace presort {

struct PresortExportData {
  exports::ClaimedExportData rows;  // lead rows in catalogue order, charges, judges; no genders
  ClaimsByLead claims;
};

// The tenant's claims among `claimed_lead_ids` (of its 100000 newest) with their lead rows,
// charges (a failed query leaves a lead without) and judge names (a failure leaves none).
// Fails with the database's text, or "No leads found" when no lead row remains.
kv::Result<PresortExportData> gather_presort_data(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                                  std::string_view tenant_id,
                                                  const std::vector<std::string>& claimed_lead_ids);

struct PresortedMailing {
  PresortResult result;
  PresortSummary summary;
  std::unordered_map<std::int64_t, std::size_t> piece_by_lead;  // index into result.addresses
};

PresortedMailing presort_mailing(const PresortExportData& data, const PresortOptions& options);

// The claimed-lead ids of the pieces, in mailing order.
std::vector<std::string> piece_claim_ids(const PresortedMailing& mailing);

// The barcode text (tracking code and routing code) of each piece whose claim received a
// serial and whose fields validate, by lead id; serials are matched by claimed-lead id.
std::unordered_map<std::int64_t, std::string> barcode_texts(const PresortedMailing& mailing, std::string_view mailer_id,
                                                            const std::vector<db::app_db::imb_serials::ReservedSerial>& serials,
                                                            bool marketing);

// The header, then one line per lead row: pieces in mailing order, then the leads without a
// piece in lead-row order; `write` receives whole lines, many at a time. With `with_event`, the
// leads' records of the "lead_exported" event are written beside them, carrying the claim's
// enriched flag and, with rule columns, the custom fields.
kv::Result<exports::WrittenExport> write_presort_export(const PresortExportData& data, const PresortedMailing& mailing,
                                                        const std::unordered_map<std::int64_t, std::string>& barcodes,
                                                        bool with_barcodes, const std::vector<records::ExportRule>& rules,
                                                        const std::vector<std::string>& columns, bool with_event,
                                                        const exports::LineWriter& write);

}  // namespace presort
