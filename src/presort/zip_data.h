// The fixed table of 3-digit ZIP prefixes and the area distribution centres (ADC) that serve
// them. Built once on first use, then only read; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace presort {

// The ADC code of the prefix (the first three bytes of `zip`, all of it when shorter), or the
// prefix itself when the table has no entry.
std::string adc_for_zip3(std::string_view zip);

// "{name} {state}" of the prefix's centre, or "UNKNOWN AADC".
std::string adc_label_for_zip3(std::string_view zip);

}  // namespace presort
