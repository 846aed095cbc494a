// What an export hands over for one lead (`LeadExportInput`), the text field map the export
// rules read (`LeadFieldMap`), and the presort texts of one mail piece (`PresortRowCells`).
// Plain values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/leads.h"

namespace exports {

struct LeadExportInput {
  records::Lead lead;
  bool enriched = false;   // false when the export has no claimed lead
  bool validated = false;  // likewise
  std::optional<std::vector<records::LeadCharge>> charge_list;  // absent: charges not fetched
  std::optional<std::string> judge_name;
  std::optional<std::string> predicted_gender;
};

// Text value of each field of one lead by snake_case key; iteration order is unspecified.
using LeadFieldMap = std::unordered_map<std::string, std::string>;

struct PresortRowCells {
  std::string level;
  std::string bundle_id;
  std::string bundle_sequence;
  std::string tray_label;
  std::optional<std::string> imb_barcode;
  std::optional<std::string> imb_routing_code;
};

}  // namespace exports
