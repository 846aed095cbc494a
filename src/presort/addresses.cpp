/*
 * Joins each lead to its claim by lead id and chooses which of the lead's two addresses the piece
 * carries. The list version hands the single-lead builder to a core helper as a callback.
 */
#include "presort/addresses.h"

#include "core/lists.h"

namespace presort {

std::optional<PresortAddress> build_presort_address(const records::Lead& lead, const ClaimsByLead& claims) {
  auto it = claims.find(lead.id);
  if (it == claims.end()) return std::nullopt;
  const auto& claim = it->second;
  PresortAddress a;
  a.claimed_lead_id = claim.id;
  a.lead_id = lead.id;
  // Unknown deliverability counts as not deliverable.
  a.deliverable = lead.defendant_address_deliverable.value_or(false);
  // Validation takes precedence: if a validated part is missing the result is nothing, even when
  // the claim is also enriched. Only the ZIP+4 may be absent.
  if (claim.validated) {
    if (!lead.defendant_validated_street || !lead.defendant_validated_city || !lead.defendant_validated_state ||
        !lead.defendant_validated_zip)
      return std::nullopt;
    a.street = *lead.defendant_validated_street;
    a.city = *lead.defendant_validated_city;
    a.state = *lead.defendant_validated_state;
    a.zip = *lead.defendant_validated_zip;
    a.zip4 = lead.defendant_validated_zip4;
    return a;
  }
  if (!claim.enriched || !lead.defendant_zip) return std::nullopt;
  if (!lead.defendant_street || !lead.defendant_city || !lead.defendant_state) return std::nullopt;
  std::string_view zip = *lead.defendant_zip;
  // "12345-6789" gives 12345 and 6789. Without a dash the whole text is the ZIP and `zip4` stays
  // unset; a trailing dash sets it to an empty string.
  auto dash = zip.find('-');
  a.zip = std::string(zip.substr(0, dash));
  if (dash != std::string_view::npos) {
    auto rest = zip.substr(dash + 1);
    a.zip4 = std::string(rest.substr(0, rest.find('-')));
  }
  a.street = *lead.defendant_street;
  a.city = *lead.defendant_city;
  a.state = *lead.defendant_state;
  return a;
}

std::vector<PresortAddress> build_presort_addresses(const std::vector<records::Lead>& leads, const ClaimsByLead& claims) {
  return core::build_presort_addresses(leads, [&](const records::Lead& l) { return build_presort_address(l, claims); });
}

}  // namespace presort
