/*
 * Turns a lead and its claim data into the 42 base values, and those into CSV lines or a map that
 * rules look fields up in. base_values is the common source, and it returns plain text; escaping
 * happens only when cells are appended to a line. Values, map keys and header titles are matched
 * by position alone, so their orders must agree. For many leads, FieldMapFiller builds its map
 * once and then overwrites the values in place.
 */
#include "export/data.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/unicode.h"
#include "export/csv.h"

namespace exports {
namespace {

using records::Lead;

std::string text_of(const std::optional<std::string>& v) { return v.value_or(std::string()); }

std::string display_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  // The blank is added whenever both parts are present, even if one is empty; csv_escape trims it
  // from the file, but the field map keeps it.
  if (first && last) return *first + " " + *last;
  if (first) return *first;
  if (last) return *last;
  return {};
}

std::string zip_before_hyphen(const std::optional<std::string>& zip) {
  if (!zip) return {};
  // "19103-1234" gives "19103". Without a hyphen find returns npos and the whole text is kept.
  return zip->substr(0, zip->find('-'));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

struct ChargeTexts {
  std::string primary, codes, all;
};

ChargeTexts charge_texts(const std::optional<std::vector<records::LeadCharge>>& list) {
  ChargeTexts out;
  if (!list || list->empty()) return out;
  // The first charge in list order is the primary one.
  out.primary = list->front().description;
  std::vector<std::string> codes, all;
  for (const auto& c : *list) {
    // Charges without a statute add no code, so this list can be shorter than the one of all
    // charges.
    if (c.statute) codes.push_back(*c.statute);
    const std::string statute = c.statute.value_or("");
    const std::string grade = c.grade.value_or("");
    // Statute "3929", grade "M1" and "Retail Theft" give "3929 (M1) - Retail Theft"; without the
    // grade it is "3929 - Retail Theft", and with neither the description alone.
    if (!grade.empty())
      all.push_back(statute + " (" + grade + ") - " + c.description);
    else if (!statute.empty())
      all.push_back(statute + " - " + c.description);
    else
      all.push_back(c.description);
  }
  out.codes = join(codes, "; ");
  out.all = join(all, "; ");
  return out;
}

std::string yes_no(bool b) { return b ? "Yes" : "No"; }

// The 42 base values, computed once; the field map and the rows share them.
std::vector<std::string> base_values(const LeadExportInput& in) {
  const Lead& l = in.lead;
  const std::string judge = text_of(in.judge_name);
  const auto charges = charge_texts(in.charge_list);
  // Blanks the value when the claim is not enriched, even if the lead row holds one. The next
  // lambda does the same for validation.
  const auto enriched = [&](const std::optional<std::string>& v) { return in.enriched ? text_of(v) : std::string(); };
  const auto validated = [&](const std::optional<std::string>& v) { return in.validated ? text_of(v) : std::string(); };
  std::vector<std::string> v;
  v.reserve(42);
  // Each push fills the next column, so a value that does not apply is pushed as an empty string
  // and not left out.
  v.push_back(l.docket_number);
  v.push_back(text_of(l.case_caption));
  v.push_back(text_of(l.case_type));
  v.push_back(text_of(l.case_status));
  v.push_back(text_of(l.filing_date));
  v.push_back(l.county);
  v.push_back(normalize_judge_name(l.court_office, judge));
  v.push_back(judge);
  v.push_back(display_name(l.defendant_first_name, l.defendant_last_name));
  v.push_back(text_of(l.defendant_first_name));
  v.push_back(text_of(l.defendant_middle_name));
  v.push_back(text_of(l.defendant_last_name));
  v.push_back(text_of(l.defendant_suffix));
  v.push_back(text_of(l.defendant_docket_city));
  v.push_back(text_of(l.defendant_docket_state));
  v.push_back(text_of(l.defendant_docket_zip));
  v.push_back(enriched(l.defendant_street));
  v.push_back(enriched(l.defendant_city));
  v.push_back(enriched(l.defendant_state));
  // Only this ZIP is cut at the hyphen; the docket and validated ZIPs are passed on as stored.
  v.push_back(in.enriched ? zip_before_hyphen(l.defendant_zip) : std::string());
  v.push_back(enriched(l.defendant_phone));
  v.push_back(enriched(l.defendant_email));
  v.push_back(validated(l.defendant_validated_street));
  v.push_back(validated(l.defendant_validated_city));
  v.push_back(validated(l.defendant_validated_state));
  v.push_back(validated(l.defendant_validated_zip));
  v.push_back(validated(l.defendant_validated_zip4));
  // A validated claim without a deliverable flag reads "No", while one not validated gets an empty
  // cell.
  v.push_back(in.validated ? yes_no(l.defendant_address_deliverable.value_or(false)) : std::string());
  v.push_back(display_name(l.plaintiff_first_name, l.plaintiff_last_name));
  v.push_back(text_of(in.predicted_gender));
  v.push_back(charges.primary);
  v.push_back(charges.codes);
  v.push_back(charges.all);
  v.push_back(text_of(l.arresting_agency));
  v.push_back(text_of(l.township));
  v.push_back(text_of(l.next_hearing_date));
  v.push_back(text_of(l.next_hearing_time));
  v.push_back(l.claim_amount ? number_text(*l.claim_amount) : std::string());
  v.push_back(text_of(l.docket_sheet_url));
  v.push_back(text_of(l.plaintiff_attorney_name));
  v.push_back(yes_no(in.enriched));
  v.push_back(yes_no(in.validated));
  return v;
}

// Field-map keys of the base columns, in column order.
constexpr std::array<std::string_view, 42> kBaseKeys = {
    "docket_number",   "case_caption",   "case_type",        "case_status",        "filing_date",
    "county",          "court",          "judge",            "defendant_name",     "defendant_first_name",
    "defendant_middle_name", "defendant_last_name", "defendant_suffix", "docket_city", "docket_state",
    "docket_zip",      "street",         "city",             "state",              "zip",
    "phone",           "email",          "validated_street", "validated_city",     "validated_state",
    "validated_zip",   "validated_zip4", "address_deliverable", "plaintiff_name",  "predicted_gender",
    "primary_charge",  "charge_codes",   "all_charges",      "arresting_agency",   "township",
    "next_hearing_date", "next_hearing_time", "claim_amount", "docket_sheet_url",  "plaintiff_attorney",
    "enriched",        "validated"};

// The second keys of five values: (alias, base column index).
constexpr std::array<std::pair<std::string_view, std::size_t>, 5> kAliasKeys = {{
    {"court_office", 6},
    {"judge_name", 7},
    {"defendant_first", 9},
    {"defendant_last", 11},
    {"plaintiff_attorney_name", 39},
}};

// `first` carries over between calls, so several groups of cells can be appended to one line with
// exactly one comma between neighbours.
void append_cells(std::string& line, const std::vector<std::string>& cells, bool& first) {
  for (const auto& c : cells) {
    if (!first) line += ',';
    first = false;
    line += csv_escape(c);
  }
}

}  // namespace

std::string normalize_field_name(std::string_view name) {
  // Trimming comes before the replacement, since outer blanks would otherwise turn into
  // underscores. " Court-Office" becomes "court_office", one of the alias keys.
  std::string out = core::lower_text(core::trim_unicode_space(name));
  for (auto& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];  // fixed notation of the largest double has 309 digits
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // without an exponent: 1500.0 gives "1500" and 0.1 gives "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

LeadFieldMap build_lead_field_map(const LeadExportInput& input) { return field_map_of_values(base_values(input)); }

// Accepts fewer than 42 values; keys whose column is missing are then left out, and looking them
// up finds nothing.
LeadFieldMap field_map_of_values(const std::vector<std::string>& values) {
  LeadFieldMap map;
  map.reserve(64);
  for (auto [alias, index] : kAliasKeys)
    if (index < values.size()) map.emplace(alias, values[index]);
  for (std::size_t i = 0; i < kBaseKeys.size() && i < values.size(); ++i) map.emplace(kBaseKeys[i], values[i]);
  return map;
}

// The returned reference is to the filler's own map, so the next call overwrites what it shows.
const LeadFieldMap& FieldMapFiller::fill(const std::vector<std::string>& values) {
  // Builds the map anew on the first call and whenever the number of values is not 42. In the
  // latter case no slots are kept, so the next full row builds it again.
  if (slots_.empty() || values.size() != kBaseKeys.size()) {
    map_ = field_map_of_values(values);
    // The old pointers refer to entries of the map just replaced and must go.
    slots_.clear();
    if (values.size() != kBaseKeys.size()) return map_;
    // With all 42 values present each key is in the map, so find can be dereferenced. The pointers
    // hold as long as no entry is removed and map_ is not replaced.
    for (auto [alias, index] : kAliasKeys) slots_.emplace_back(&map_.find(std::string(alias))->second, index);
    for (std::size_t i = 0; i < kBaseKeys.size(); ++i) slots_.emplace_back(&map_.find(std::string(kBaseKeys[i]))->second, i);
    return map_;
  }
  // Assigns through the stored pointers without hashing a key. An alias and its base key have a
  // slot each and get the same value.
  for (auto [slot, index] : slots_) *slot = values[index];
  return map_;
}

// nullopt means the field name is unknown; a known field without a value gives an empty view. The
// view points into the map and ends with it or with the next change of the value.
std::optional<std::string_view> lookup_rule_field(const LeadFieldMap& map, std::string_view name) {
  auto it = map.find(normalize_field_name(name));
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> lead_export_values(const LeadExportInput& input) { return base_values(input); }

std::string export_csv_row(const LeadExportInput& input, const std::vector<std::string>& rule_values) {
  return export_csv_line(base_values(input), rule_values);
}

// Rule values must come in the order of the rule columns given to export_csv_header.
std::string export_csv_line(const std::vector<std::string>& base_values, const std::vector<std::string>& rule_values) {
  std::string line;
  line.reserve(512);
  bool first = true;
  append_cells(line, base_values, first);
  append_cells(line, rule_values, first);
  return line;
}

std::string presort_csv_row(const LeadExportInput& input, const PresortRowCells& cells, bool with_barcodes,
                            const std::vector<std::string>& rule_values) {
  std::string line;
  bool first = true;
  append_cells(line, {cells.level, cells.bundle_id, cells.bundle_sequence, cells.tray_label}, first);
  if (with_barcodes) {
    // Barcode cells skip csv_escape and are written as ="...", which spreadsheets read as text, so
    // long digit strings keep their leading zeros. A missing code still gets its comma, which
    // keeps later cells in their columns.
    for (const auto& code : {cells.imb_barcode, cells.imb_routing_code}) {
      line += ',';
      if (code) line += "=\"" + *code + "\"";
    }
  }
  append_cells(line, base_values(input), first);
  append_cells(line, rule_values, first);
  return line;
}

}  // namespace exports
