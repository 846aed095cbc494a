/*
 * Gathers claimed leads, presorts them, and turns the outcome into barcode texts and CSV lines.
 * The lead id ties the stages together: claims, the piece index and barcodes are keyed by it,
 * while serials are matched by claimed-lead id. The writer reorders the lead rows to follow the
 * pieces, fills each row's presort cells from its piece, bundle and barcode, and hands the text on
 * in large blocks. The same pass can also collect the event records, so file and event list the
 * leads in the same order.
 */
#include "presort/presort_export.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "db/app_db/leads.h"
#include "db/leads_db/details.h"
#include "db/leads_db/leads.h"
#include "export/csv.h"
#include "export/data.h"
#include "export/rules.h"
#include "presort/engine.h"
#include "presort/imb.h"

namespace presort {

kv::Result<PresortExportData> gather_presort_data(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                                  std::string_view tenant_id,
                                                  const std::vector<std::string>& claimed_lead_ids) {
  PresortExportData out;
  // The callback fills out.claims while the rows are being read. The key is copied before the
  // claim is moved, and a later claim for the same lead replaces an earlier one.
  out.rows = TRY(exports::read_claimed_rows(app_pool, leads_db, tenant_id, claimed_lead_ids, [&](records::ClaimedLead&& c) {
    const auto lead_id = c.lead_id;
    out.claims.insert_or_assign(lead_id, std::move(c));
  }));
  // Extends the rows just read in place, so it must follow the read above.
  exports::read_lead_details(leads_db, out.rows);
  return out;
}

PresortedMailing presort_mailing(const PresortExportData& data, const PresortOptions& options) {
  PresortedMailing m;
  m.result = PresortEngine::run(build_presort_addresses(data.rows.leads, data.claims), options);
  m.summary = summarize_presort(m.result.addresses, m.result.bundles, m.result.excluded);
  // The values are positions in result.addresses, so that vector must not be reordered or
  // shortened afterwards. If two pieces share a lead id, emplace keeps the first.
  for (std::size_t i = 0; i < m.result.addresses.size(); ++i) m.piece_by_lead.emplace(m.result.addresses[i].lead_id, i);
  return m;
}

std::vector<std::string> piece_claim_ids(const PresortedMailing& mailing) {
  std::vector<std::string> out;
  out.reserve(mailing.result.addresses.size());
  for (const auto& a : mailing.result.addresses) out.push_back(a.claimed_lead_id);
  return out;
}

std::unordered_map<std::int64_t, std::string> barcode_texts(const PresortedMailing& mailing, std::string_view mailer_id,
                                                            const std::vector<db::app_db::imb_serials::ReservedSerial>& serials,
                                                            bool marketing) {
  // Keys and values are views into `serials`, which outlives this local map; nothing is copied
  // until the text is built.
  std::unordered_map<std::string_view, std::string_view> serial_by_claim;
  for (const auto& s : serials) serial_by_claim.emplace(s.claimed_lead_id, s.serial_number);
  std::unordered_map<std::int64_t, std::string> out;
  for (const auto& a : mailing.result.addresses) {
    auto s = serial_by_claim.find(a.claimed_lead_id);
    // A piece without a serial gets no entry, which later leaves its barcode cells unfilled.
    if (s == serial_by_claim.end()) continue;
    // No delivery point is passed, so the routing code ends at the ZIP+4: 12345 with 6789 gives a
    // text of 29 digits, 12345 alone one of 25.
    if (auto fields = validate_imb_fields(mailer_id, s->second, a.zip, a.zip4, std::nullopt, marketing))
      out.emplace(a.lead_id, fields->fmt());
  }
  return out;
}

kv::Result<exports::WrittenExport> write_presort_export(const PresortExportData& data, const PresortedMailing& mailing,
                                                        const std::unordered_map<std::int64_t, std::string>& barcodes,
                                                        bool with_barcodes, const std::vector<records::ExportRule>& rules,
                                                        const std::vector<std::string>& columns, bool with_event,
                                                        const exports::LineWriter& write) {
  const auto& leads = data.rows.leads;
  const auto& pieces = mailing.result.addresses;
  // The pointers returned lead into mailing.result.addresses and are compared by identity below,
  // so they must refer to the pieces themselves, not to copies.
  auto piece_of = [&](const records::Lead& l) -> const PresortAddress* {
    auto it = mailing.piece_by_lead.find(l.id);
    return it == mailing.piece_by_lead.end() ? nullptr : &pieces[it->second];
  };
  std::unordered_map<std::string_view, std::string_view> tray_by_bundle;
  for (const auto& b : mailing.result.bundles) tray_by_bundle.emplace(b.id, b.tray_label);

  // Mailing order of the lead rows: the rows of each piece in the pieces' mailing order, then
  // the rows without a piece in lead-row order (rows of one lead stay in lead-row order).
  std::vector<const PresortAddress*> piece_at(leads.size());
  std::vector<std::size_t> order;
  order.reserve(leads.size());
  {
    // For example, rows of leads 7, 9, 5, 7 with pieces for 9 and then 7 give the order 1, 0, 3,
    // 2: lead 9, both rows of lead 7, then lead 5, which has no piece.
    std::unordered_map<std::int64_t, std::vector<std::size_t>> rows_by_lead;
    rows_by_lead.reserve(leads.size());
    for (std::size_t i = 0; i < leads.size(); ++i) {
      piece_at[i] = piece_of(leads[i]);
      if (piece_at[i]) rows_by_lead[leads[i].id].push_back(i);
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      auto it = rows_by_lead.find(pieces[k].lead_id);
      // Skips pieces without a lead row, and a second piece of the same lead: its rows point to
      // the first piece, and without the pointer test they would be written twice.
      if (it == rows_by_lead.end() || piece_at[it->second.front()] != &pieces[k]) continue;
      order.insert(order.end(), it->second.begin(), it->second.end());
    }
    for (std::size_t i = 0; i < leads.size(); ++i)
      if (!piece_at[i]) order.push_back(i);
  }

  // Lines go into one buffer, handed on whenever it holds this much.
  constexpr std::size_t kFlushAt = 256 * 1024;
  std::string buffer = exports::presort_csv_header(with_barcodes, columns);
  buffer += '\n';
  // The extra 4096 bytes leave room for the line that crosses the flush mark; a longer line only
  // makes the string grow.
  buffer.reserve(kFlushAt + 4096);
  exports::WrittenExport out;
  out.leads = records::LeadExportedText(with_event ? order.size() : 0);
  for (auto i : order) {
    const auto& lead = leads[i];
    const auto context = exports::claimed_row_context(data.rows, lead);
    // Computed once per row and used for both the CSV line and the event's custom fields, so the
    // two agree.
    auto values = columns.empty() ? std::vector<std::string>{} : exports::apply_export_rules(rules, columns, context);
    exports::PresortRowCells cells;
    if (const auto* p = piece_at[i]) {
      if (p->presort_level) cells.level = display_text(*p->presort_level);
      if (p->bundle_id) {
        cells.bundle_id = *p->bundle_id;
        if (auto t = tray_by_bundle.find(*p->bundle_id); t != tray_by_bundle.end()) cells.tray_label = t->second;
      }
      if (p->bundle_sequence) cells.bundle_sequence = std::to_string(*p->bundle_sequence);
    }
    if (auto b = barcodes.find(lead.id); b != barcodes.end()) {
      cells.imb_barcode = b->second;
      // The first 20 digits are the tracking code and the rest is the routing code: a 29-digit
      // text yields 9. A text of exactly 20 has no routing code and leaves the cell as it is.
      if (b->second.size() > 20) cells.imb_routing_code = b->second.substr(20);
    }
    buffer += exports::presort_csv_row(context, cells, with_barcodes, values);
    buffer += '\n';
    // Tested only after a complete line, so a block never ends inside one.
    if (buffer.size() >= kFlushAt) {
      TRY(write(buffer));
      buffer.clear();
    }
    // Counted before the event check, so the count covers the written rows whether or not records
    // are collected.
    ++out.count;
    if (!with_event) continue;
    auto record = exports::build_export_lead_record(lead, context.enriched);
    if (!columns.empty()) exports::set_custom_fields(record, columns, values);
    out.leads.add(record);
  }
  // Hands on the remainder. With no rows at all, the buffer still holds the header, which is
  // written here.
  if (!buffer.empty()) TRY(write(buffer));
  return out;
}

}  // namespace presort
