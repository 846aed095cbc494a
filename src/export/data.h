// The values of one exported lead: its field map (47 keys), the lookup of a loosely written
// field name, the 42 base values and the lines of the claimed-lead and presort files. Every
// base value is the field map's text under the same key. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "export/types.h"

namespace exports {

// Trimmed, fully lower-cased, blanks and hyphen-minus turned into underscores.
std::string normalize_field_name(std::string_view name);

// Plain decimal with the fewest digits that read back as `v` (5000, 1250.5, 0.1); NaN, inf, -inf.
std::string number_text(double v);

LeadFieldMap build_lead_field_map(const LeadExportInput& input);

// The value under the normalised name; nothing when the map has none.
std::optional<std::string_view> lookup_rule_field(const LeadFieldMap& map, std::string_view name);

// The 42 base values in column order.
std::vector<std::string> lead_export_values(const LeadExportInput& input);

// The field map of base values computed by lead_export_values.
LeadFieldMap field_map_of_values(const std::vector<std::string>& base_values);

// The field map of base values, refilled in place row after row so that a warm map allocates
// nothing. Not thread-safe.
class FieldMapFiller {
 public:
  const LeadFieldMap& fill(const std::vector<std::string>& base_values);

 private:
  LeadFieldMap map_;
  std::vector<std::pair<std::string*, std::size_t>> slots_;  // value slot, base value index
};

// One line of the claimed-lead file from its base and rule values, without a line terminator.
std::string export_csv_line(const std::vector<std::string>& base_values, const std::vector<std::string>& rule_values);

// One line of the claimed-lead file, without a line terminator.
std::string export_csv_row(const LeadExportInput& input, const std::vector<std::string>& rule_values);

// One line of the presort file; the barcode cells are spreadsheet text formulas, unescaped.
std::string presort_csv_row(const LeadExportInput& input, const PresortRowCells& cells, bool with_barcodes,
                            const std::vector<std::string>& rule_values);

}  // namespace exports
