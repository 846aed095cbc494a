// The records of a presort run: the mail piece (`PresortAddress`), the engine's options, its
// bundles, exclusions and result, the summary of a run and the preview's statistics. Plain
// values; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace presort {

// In mailing order: 5-digit bundles first, the mixed bundle last.
enum class PresortLevel { FiveDigit, ThreeDigit, Aadc, MixedAadc };

std::string_view display_text(PresortLevel level);  // "5-Digit", "3-Digit", "AADC", "Mixed AADC"
std::string_view json_text(PresortLevel level);     // "five-digit", "three-digit", "aadc", "mixed-aadc"
float savings_rate(PresortLevel level);             // 0.35, 0.25, 0.15, 0.05
int level_rank(std::optional<PresortLevel> level);  // 1 to 4; 99 without a level

struct PresortAddress {
  std::string claimed_lead_id;
  std::string street;
  std::string city;
  std::string state;
  std::string zip;
  std::optional<std::string> zip4;
  std::optional<std::string> bundle_id;          // set by the engine
  std::optional<std::uint32_t> bundle_sequence;  // set by the engine, from 1
  std::int64_t lead_id = 0;
  bool deliverable = false;
  std::optional<PresortLevel> presort_level;     // set by the engine
};

struct PresortOptions {
  bool marketing = false;  // Marketing Mail; First-Class otherwise
  bool exclude_non_deliverable = false;
};

// Marketing Mail only for exactly "marketing".
inline bool is_marketing(std::string_view mail_class) { return mail_class == "marketing"; }

struct ExcludedAddress {
  std::string claimed_lead_id;
  std::string reason;
};

struct PresortBundle {
  std::string id;
  PresortLevel level = PresortLevel::FiveDigit;
  std::string zip_prefix;
  std::optional<std::string> facility_name;
  std::uint32_t piece_count = 0;
  std::uint32_t sequence = 0;
  std::string tray_label;
};

struct PresortResult {
  std::vector<PresortAddress> addresses;  // eligible pieces, mailing order
  std::vector<PresortBundle> bundles;     // mailing order
  std::vector<ExcludedAddress> excluded;  // input order
};

struct PresortSummary {
  std::uint32_t total_pieces = 0;
  std::map<std::string, std::uint32_t> by_level;  // keyed by display text
  std::uint32_t five_digit_bundles = 0;
  std::uint32_t three_digit_bundles = 0;
  std::uint32_t aadc_bundles = 0;
  std::uint32_t mixed_bundles = 0;
  std::uint32_t excluded_pieces = 0;
  float estimated_savings_percent = 0;
  std::vector<ExcludedAddress> exclusion_reasons;
};

struct PresortStatistics {
  std::uint32_t total_pieces = 0;
  std::uint32_t five_digit_count = 0;
  std::uint32_t three_digit_count = 0;
  std::uint32_t aadc_count = 0;
  std::uint32_t mixed_count = 0;
  std::uint32_t excluded_count = 0;
  float estimated_savings_percent = 0;
  bool meets_minimum = false;
  std::vector<std::string> warnings;
};

}  // namespace presort
