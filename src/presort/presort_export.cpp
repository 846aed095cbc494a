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
  out.rows = TRY(exports::read_claimed_rows(app_pool, leads_db, tenant_id, claimed_lead_ids, [&](records::ClaimedLead&& c) {
    const auto lead_id = c.lead_id;
    out.claims.insert_or_assign(lead_id, std::move(c));
  }));
  exports::read_lead_details(leads_db, out.rows);
  return out;
}

PresortedMailing presort_mailing(const PresortExportData& data, const PresortOptions& options) {
  PresortedMailing m;
  m.result = PresortEngine::run(build_presort_addresses(data.rows.leads, data.claims), options);
  m.summary = summarize_presort(m.result.addresses, m.result.bundles, m.result.excluded);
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
  std::unordered_map<std::string_view, std::string_view> serial_by_claim;
  for (const auto& s : serials) serial_by_claim.emplace(s.claimed_lead_id, s.serial_number);
  std::unordered_map<std::int64_t, std::string> out;
  for (const auto& a : mailing.result.addresses) {
    auto s = serial_by_claim.find(a.claimed_lead_id);
    if (s == serial_by_claim.end()) continue;
    if (auto fields = validate_imb_fields(mailer_id, s->second, a.zip, a.zip4, std::nullopt, marketing))
      out.emplace(a.lead_id, fields->fmt());
  }
  return out;
}

kv::Result<exports::WrittenExport> write_presort_export(const PresortExportData& data, const PresortedMailing& mailing,
                                                        const std::unordered_map<std::int64_t, std::string>& barcodes,
                                                        bool with_barcodes, const std::vector<records::ExportRule>& rules,
                                                        const std::vector<std::string>& columns,
                                                        const exports::LineWriter& write) {
  const auto& leads = data.rows.leads;
  const auto& pieces = mailing.result.addresses;
  auto piece_of = [&](const records::Lead& l) -> const PresortAddress* {
    auto it = mailing.piece_by_lead.find(l.id);
    return it == mailing.piece_by_lead.end() ? nullptr : &pieces[it->second];
  };
  std::unordered_map<std::string_view, std::string_view> tray_by_bundle;
  for (const auto& b : mailing.result.bundles) tray_by_bundle.emplace(b.id, b.tray_label);

  // Mailing order of the lead rows: level rank, bundle id (absent first), place (absent first).
  std::vector<std::size_t> order(leads.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<const PresortAddress*> piece_at(leads.size());
  for (std::size_t i = 0; i < leads.size(); ++i) piece_at[i] = piece_of(leads[i]);
  std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) {
    const auto* a = piece_at[x];
    const auto* b = piece_at[y];
    int ra = level_rank(a ? a->presort_level : std::nullopt), rb = level_rank(b ? b->presort_level : std::nullopt);
    if (ra != rb) return ra < rb;
    const std::optional<std::string>* ia = a ? &a->bundle_id : nullptr;
    const std::optional<std::string>* ib = b ? &b->bundle_id : nullptr;
    bool ha = ia && *ia, hb = ib && *ib;
    if (ha != hb) return !ha;
    if (ha) {
      if (int c = (*ia)->compare(**ib); c != 0) return c < 0;
    }
    auto sa = a ? a->bundle_sequence : std::nullopt;
    auto sb = b ? b->bundle_sequence : std::nullopt;
    if (sa.has_value() != sb.has_value()) return !sa.has_value();
    return sa.value_or(0) < sb.value_or(0);
  });

  std::string line = exports::presort_csv_header(with_barcodes, columns);
  line += '\n';
  TRY(write(line));
  exports::WrittenExport out;
  out.records.reserve(leads.size());
  for (auto i : order) {
    const auto& lead = leads[i];
    const auto context = exports::claimed_row_context(data.rows, lead);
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
      if (b->second.size() > 20) cells.imb_routing_code = b->second.substr(20);
    }
    line = exports::presort_csv_row(context, cells, with_barcodes, values);
    line += '\n';
    TRY(write(line));
    auto record = exports::build_export_lead_record(lead, context.enriched);
    if (!columns.empty()) exports::set_custom_fields(record, columns, values);
    out.records.push_back(std::move(record));
    ++out.count;
  }
  return out;
}

}  // namespace presort
