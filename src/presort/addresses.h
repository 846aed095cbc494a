// The mail pieces of a mailing: one `PresortAddress` per lead row whose claim is validated
// (the validated address) or enriched (the defendant address, ZIP+4 split off at "-"). Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "presort/types.h"
#include "records/claimed.h"
#include "records/leads.h"

namespace presort {

using ClaimsByLead = std::unordered_map<std::int64_t, records::ClaimedLead>;

// Nothing when the lead has no claim in the map, the claim is neither validated nor enriched,
// or a required part of the address (street, city, state, ZIP) is missing.
std::optional<PresortAddress> build_presort_address(const records::Lead& lead, const ClaimsByLead& claims);

// At most one piece per lead row, in lead-row order.
std::vector<PresortAddress> build_presort_addresses(const std::vector<records::Lead>& leads, const ClaimsByLead& claims);

}  // namespace presort
