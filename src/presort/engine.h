// The presort engine: groups the mail pieces of one mailing into 5-digit, 3-digit, AADC and
// one mixed AADC bundle, lists what cannot be presorted, and summarises a run; also the
// preview's estimate from counts. Pure computation on the read-only ADC table; thread-safe.
#pragma once

#include <vector>

#include "presort/types.h"

namespace presort {

inline constexpr std::string_view kReasonNotDeliverable = "Address not deliverable (CASS validation failed)";
inline constexpr std::string_view kReasonInvalidZip = "Invalid ZIP code";

// Whether the piece may be presorted: a ZIP of exactly five ASCII digits and, when the options
// exclude them, a deliverable address.
bool is_eligible(const PresortAddress& address, const PresortOptions& options);

struct PresortEngine {
  // Every eligible piece placed in a bundle, pieces and bundles in mailing order, the others
  // in the excluded list with their reason. Groups of one level are taken in ascending key.
  static PresortResult run(std::vector<PresortAddress> addresses, const PresortOptions& options);
};

PresortSummary summarize_presort(const std::vector<PresortAddress>& addresses,
                                 const std::vector<PresortBundle>& bundles,
                                 const std::vector<ExcludedAddress>& excluded);

// The preview's estimate from counts (no bundles are made), with its warnings.
PresortStatistics compute_presort_statistics(const std::vector<PresortAddress>& addresses,
                                             const PresortOptions& options);

}  // namespace presort
