#include "export/lead_export.h"

#include <algorithm>
#include <map>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "ai/gender.h"
#include "core/unicode.h"
#include "db/app_db/export_rules.h"
#include "db/app_db/leads.h"
#include "db/leads_db/details.h"
#include "db/leads_db/leads.h"
#include "export/csv.h"
#include "export/data.h"
#include "export/rules.h"

namespace exports {
namespace {

using records::Lead;

// Leads per catalogue statement: bounds the size of one result.
constexpr std::size_t kIdsPerStatement = 5000;

// First and last name joined by a blank, or the one present; untrimmed.
std::string composed_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  if (first && last) return *first + " " + *last;
  if (first) return *first;
  if (last) return *last;
  return {};
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto ch = core::decode_utf8_at(s, i);
    if (ch.valid && core::is_unicode_space(ch.code)) break;
    i += ch.size;
  }
  return s.substr(0, i);
}

kv::Result<std::vector<Lead>> leads_by_ids(db::pg::Pool& pool, const std::vector<std::int64_t>& ids) {
  std::vector<Lead> out;
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    std::vector<std::int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kIdsPerStatement)));
    auto rows = TRY(db::leads_db::get_leads_by_ids(pool, part));
    if (out.empty()) {
      out = std::move(rows);
    } else {
      out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
  }
  return out;
}

// Judge full names of the distinct ids; a failure gives no names at all.
std::unordered_map<std::int64_t, std::string> judge_names(const db::leads_db::LeadsDatabase& db,
                                                          const std::vector<Lead>& leads) {
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (const auto& l : leads)
    if (l.judge_id && seen.insert(*l.judge_id).second) ids.push_back(*l.judge_id);
  auto names = db::leads_db::get_judge_full_names(db, ids);
  return names ? std::move(*names) : std::unordered_map<std::int64_t, std::string>{};
}

void append_line(std::string& line, const std::vector<std::string>& cells) {
  for (const auto& c : cells) {
    line += ',';
    line += csv_escape(c);
  }
}

}  // namespace

GenderMemo::GenderMemo(const ExportSources& sources) : sources_(sources) {}

std::optional<std::string> GenderMemo::predict(std::string_view name) {
  if (!sources_.gender_db) return std::nullopt;
  auto key = ai::prepare_name(name);
  if (auto known = answers_.find(key); known != answers_.end()) return known->second;
  std::optional<std::string> answer;
  if (auto gender = ai::predict_gender(*sources_.gender_db, sources_.app_pool, name); gender && *gender &&
                                                                                      !(*gender)->empty())
    answer = std::move(**gender);
  answers_.emplace(std::move(key), answer);
  return answer;
}

records::ExportLeadRecord build_export_lead_record(const Lead& l, bool enriched) {
  records::ExportLeadRecord r;
  r.id = l.id;
  r.docket_number = l.docket_number;
  r.case_caption = l.case_caption;
  r.case_type = l.case_type;
  r.case_status = l.case_status;
  r.filing_date = l.filing_date;
  r.county = l.county;
  r.court_office = normalize_judge_name(l.court_office, l.judge_name.value_or(""));
  r.next_hearing_date = l.next_hearing_date;
  r.next_hearing_time = l.next_hearing_time;
  r.next_hearing_type = l.next_hearing_type;
  r.primary_charge = l.primary_charge;
  r.claim_amount = l.claim_amount;
  r.defendant_name = non_empty(composed_name(l.defendant_first_name, l.defendant_last_name));
  if (enriched) {
    r.defendant_street = l.defendant_street;
    r.defendant_city = l.defendant_city;
    r.defendant_state = l.defendant_state;
    r.defendant_zip = l.defendant_zip;
    r.defendant_phone = l.defendant_phone;
    r.defendant_email = l.defendant_email;
  }
  r.defendant_docket_city = l.defendant_docket_city;
  r.defendant_docket_state = l.defendant_docket_state;
  r.defendant_docket_zip = l.defendant_docket_zip;
  r.plaintiff_name = non_empty(composed_name(l.plaintiff_first_name, l.plaintiff_last_name));
  r.docket_sheet_url = l.docket_sheet_url;
  r.court_summary_url = l.court_summary_url;
  return r;
}

void set_custom_fields(records::ExportLeadRecord& record, const std::vector<std::string>& columns,
                       const std::vector<std::string>& values) {
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) fields.insert_or_assign(columns[i], values[i]);
  record.custom_fields = std::move(fields);
}

std::optional<std::string> first_name_for_gender(const Lead& lead, bool log) {
  if (lead.defendant_first_name) {
    auto first = core::trim_unicode_space(*lead.defendant_first_name);
    if (!first.empty()) return std::string(first);
  }
  if (!lead.defendant_last_name) return std::nullopt;
  auto last = core::trim_unicode_space(*lead.defendant_last_name);
  auto word = first_word(last);
  if (word.empty()) return std::nullopt;
  if (log) std::fprintf(stderr, "[Export] Extracted '%.*s' as first name from last name column '%.*s'\n",
                        static_cast<int>(word.size()), word.data(), static_cast<int>(last.size()), last.data());
  return std::string(word);
}

void emit_export_progress(shell::App& app, const records::ExportProgress& progress) {
  app.emit("export:progress", records::encode(progress));
}

std::vector<records::ExportRule> load_export_rules(db::pg::Pool& pool, std::string_view tenant_id,
                                                   const std::optional<std::vector<std::string>>& rule_ids) {
  if (!rule_ids) {
    auto rules = db::app_db::export_rules::get_enabled_export_rules(pool, tenant_id);
    return rules ? std::move(*rules) : std::vector<records::ExportRule>{};
  }
  auto rules = db::app_db::export_rules::get_export_rules(pool, tenant_id);
  if (!rules) return {};
  const std::unordered_set<std::string> wanted(rule_ids->begin(), rule_ids->end());
  std::vector<records::ExportRule> out;
  for (auto& r : *rules)
    if (r.enabled && wanted.contains(r.id)) out.push_back(std::move(r));
  return out;
}

std::unordered_map<std::int64_t, std::vector<records::LeadCharge>> read_lead_charges(
    const db::leads_db::LeadsDatabase& db, const std::vector<Lead>& leads) {
  std::unordered_map<std::int64_t, std::vector<records::LeadCharge>> out;
  out.reserve(leads.size());
  std::vector<std::int64_t> ids;
  for (std::size_t from = 0; from < leads.size(); from += kIdsPerStatement) {
    ids.clear();
    for (std::size_t i = from; i < std::min(leads.size(), from + kIdsPerStatement); ++i) ids.push_back(leads[i].id);
    if (auto charges = db::leads_db::fetch_charges_of_leads(db, ids)) out.merge(*charges);
  }
  return out;
}

kv::Result<ClaimedExportData> read_claimed_rows(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                                std::string_view tenant_id,
                                                const std::vector<std::string>& claimed_lead_ids,
                                                const std::function<void(records::ClaimedLead&&)>& keep) {
  auto claims = TRY(db::app_db::leads::get_claimed_leads(app_pool, tenant_id, {}, 100000, 0));
  ClaimedExportData data;
  const std::unordered_set<std::string> wanted(claimed_lead_ids.begin(), claimed_lead_ids.end());
  std::vector<std::int64_t> lead_ids;
  for (auto& c : claims) {
    if (!wanted.contains(c.id)) continue;
    data.claimed_id_by_lead.insert_or_assign(c.lead_id, c.id);
    data.enriched_by_claim[c.id] = c.enriched;
    data.validated_by_claim[c.id] = c.validated;
    lead_ids.push_back(c.lead_id);
    if (keep) keep(std::move(c));
  }
  claims = {};
  data.leads = TRY(leads_by_ids(*leads_db.pool, lead_ids));
  if (data.leads.empty()) return kv::fail("No leads found");
  return data;
}

void read_lead_details(const db::leads_db::LeadsDatabase& leads_db, ClaimedExportData& data) {
  data.charges_by_lead = read_lead_charges(leads_db, data.leads);
  data.judge_by_id = judge_names(leads_db, data.leads);
}

kv::Result<ClaimedExportData> fetch_claimed_export_data(shell::App& app, const ExportSources& sources,
                                                        std::string_view tenant_id,
                                                        const std::vector<std::string>& claimed_lead_ids) {
  emit_export_progress(app, {0, claimed_lead_ids.size(), "Fetching lead records...", "fetching"});
  auto data = TRY(read_claimed_rows(sources.app_pool, sources.leads_db, tenant_id, claimed_lead_ids));
  const std::uint64_t n = data.leads.size();

  emit_export_progress(app, {0, n, "Fetching charges and details...", "fetching"});
  read_lead_details(sources.leads_db, data);

  emit_export_progress(app, {0, n, "Predicting genders...", "gender"});
  GenderMemo genders(sources);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& l = data.leads[i];
    auto name = first_name_for_gender(l);
    if (!name) continue;
    emit_export_progress(app, {i + 1, n, fmt::format("Predicting gender: {}", *name), "gender"});
    if (auto gender = genders.predict(*name)) data.gender_by_lead.insert_or_assign(l.id, std::move(*gender));
  }
  return data;
}

bool claimed_enriched(const ClaimedExportData& data, std::int64_t lead_id) {
  auto claim = data.claimed_id_by_lead.find(lead_id);
  if (claim == data.claimed_id_by_lead.end()) return false;
  auto flag = data.enriched_by_claim.find(claim->second);
  return flag != data.enriched_by_claim.end() && flag->second;
}

LeadExportInput claimed_row_context(const ClaimedExportData& data, const Lead& lead) {
  LeadExportInput in;
  in.lead = lead;
  if (auto c = data.charges_by_lead.find(lead.id); c != data.charges_by_lead.end()) in.charge_list = c->second;
  if (lead.judge_id)
    if (auto j = data.judge_by_id.find(*lead.judge_id); j != data.judge_by_id.end()) in.judge_name = j->second;
  if (auto g = data.gender_by_lead.find(lead.id); g != data.gender_by_lead.end()) in.predicted_gender = g->second;
  if (auto claim = data.claimed_id_by_lead.find(lead.id); claim != data.claimed_id_by_lead.end()) {
    if (auto e = data.enriched_by_claim.find(claim->second); e != data.enriched_by_claim.end()) in.enriched = e->second;
    if (auto v = data.validated_by_claim.find(claim->second); v != data.validated_by_claim.end()) in.validated = v->second;
  }
  return in;
}

kv::Result<WrittenExport> write_claimed_export(const ClaimedExportData& data,
                                               const std::vector<records::ExportRule>& rules,
                                               const std::vector<std::string>& columns, const LineWriter& write) {
  TRY(write(export_csv_header(columns) + "\n"));
  WrittenExport out;
  out.records.reserve(data.leads.size());
  std::string line;
  for (const auto& lead : data.leads) {
    const auto context = claimed_row_context(data, lead);
    auto values = apply_export_rules(rules, columns, context);
    line = export_csv_row(context, values);
    line += '\n';
    TRY(write(line));
    auto record = build_export_lead_record(lead, context.enriched);
    if (!columns.empty()) set_custom_fields(record, columns, values);
    out.records.push_back(std::move(record));
    ++out.count;
  }
  return out;
}

std::string lead_export_header(const std::vector<std::string>& rule_columns) {
  std::string out =
      "Docket Number,Case Caption,Case Type,Case Status,Filing Date,County,Court Office,Defendant Name,"
      "Defendant Address,Defendant City,Defendant State,Defendant Zip,Defendant Phone,Defendant Email,"
      "Plaintiff Name,Predicted Gender,Primary Charge,Next Hearing Date,Claim Amount,Docket Sheet URL";
  append_line(out, rule_columns);
  return out;
}

std::string lead_export_row(const Lead& l, const std::optional<std::string>& gender,
                            const std::vector<std::string>& rule_values) {
  const auto text = [](const std::optional<std::string>& v) { return csv_escape(v.value_or("")); };
  std::string out = csv_escape(l.docket_number);
  for (const auto& cell :
       {text(l.case_caption), text(l.case_type), text(l.case_status), text(l.filing_date), csv_escape(l.county),
        csv_escape(normalize_judge_name(l.court_office, l.judge_name.value_or(""))),
        csv_escape(composed_name(l.defendant_first_name, l.defendant_last_name)), std::string(),
        text(l.defendant_docket_city), text(l.defendant_docket_state), text(l.defendant_docket_zip), std::string(),
        std::string(), csv_escape(composed_name(l.plaintiff_first_name, l.plaintiff_last_name)), text(gender),
        text(l.primary_charge), text(l.next_hearing_date),
        l.claim_amount ? number_text(*l.claim_amount) : std::string(), text(l.docket_sheet_url)}) {
    out += ',';
    out += cell;
  }
  append_line(out, rule_values);
  return out;
}

}  // namespace exports
