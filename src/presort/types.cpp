/*
 * Maps a presort level to its display name, JSON name, savings fraction and sortable rank. The
 * switches have no default; the return after each answers a value outside the four enumerators.
 */
#include "presort/types.h"

namespace presort {

std::string_view display_text(PresortLevel level) {
  switch (level) {
    case PresortLevel::FiveDigit: return "5-Digit";
    case PresortLevel::ThreeDigit: return "3-Digit";
    case PresortLevel::Aadc: return "AADC";
    case PresortLevel::MixedAadc: return "Mixed AADC";
  }
  return "";
}

std::string_view json_text(PresortLevel level) {
  switch (level) {
    case PresortLevel::FiveDigit: return "five-digit";
    case PresortLevel::ThreeDigit: return "three-digit";
    case PresortLevel::Aadc: return "aadc";
    case PresortLevel::MixedAadc: return "mixed-aadc";
  }
  return "";
}

float savings_rate(PresortLevel level) {
  switch (level) {
    case PresortLevel::FiveDigit: return 0.35f;
    case PresortLevel::ThreeDigit: return 0.25f;
    case PresortLevel::Aadc: return 0.15f;
    case PresortLevel::MixedAadc: return 0.05f;
  }
  return 0.0f;
}

int level_rank(std::optional<PresortLevel> level) {
  // 99 puts pieces without a level after the ranked ones in ascending order.
  if (!level) return 99;
  // FiveDigit is 0 in the enum and so ranks 1; reordering the enumerators changes the ranks.
  return static_cast<int>(*level) + 1;
}

}  // namespace presort
