/*
 * Sorts mail pieces into bundles, from the most exact destination to the least. The run filters
 * the pieces, then offers them to the full ZIP, the three-digit prefix and the ADC code in turn,
 * each level receiving what the one before left over, and puts the remainder in one mixed bundle.
 * Grouping works on indexes, so the pieces must stay in place until they are moved out in bundle
 * order at the end. The summary totals finished bundles, while the statistics estimate the split
 * from counts alone.
 */
#include "presort/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <unordered_map>

#include "presort/zip_data.h"

namespace presort {
namespace {

// Ten pieces make a bundle and nine pass to the next level; the mixed bundle has no minimum.
constexpr std::size_t kMinBundle = 10;

// zip_number and the arrays indexed by ZIP rely on this check: an empty ZIP, a short one or one
// with its ZIP+4 attached is refused.
bool is_five_digits(std::string_view zip) {
  return zip.size() == 5 && std::ranges::all_of(zip, [](char c) { return c >= '0' && c <= '9'; });
}

// The pieces grouped level by level. Every eligible ZIP is five ASCII digits, so the keys of
// all levels are numbers below 100000 (ZIP), 1000 (prefix) and 1000 (ADC code) whose ascending
// order is the order of their texts; groups are counted in arrays indexed by key.
struct Grouper {
  // Borrowed from the caller; indexes in `members` refer to it, so it must not be resized or
  // reordered while grouping.
  std::vector<PresortAddress>& pieces;
  std::vector<PresortBundle> bundles;
  // Parallel to `bundles`: entry k lists the pieces of bundle k.
  std::vector<std::vector<std::size_t>> members;  // of each bundle, in ascending index
  // Working arrays, refilled at each level to reuse their memory.
  std::vector<std::uint32_t> counts, starts;
  std::vector<std::size_t> sorted;

  explicit Grouper(std::vector<PresortAddress>& p) : pieces(p) {}

  // Numbers the next bundle; `make` fills its texts from the number and the group's key.
  template <class Make>
  void bundle(PresortLevel level, std::vector<std::size_t> group, Make&& make) {
    PresortBundle b;
    b.level = level;
    // Numbering starts at 1 and runs on across levels: after three 5-digit bundles the first
    // 3-digit bundle is number 4.
    b.sequence = static_cast<std::uint32_t>(bundles.size()) + 1;
    b.piece_count = static_cast<std::uint32_t>(group.size());
    // Must come before the loop, which copies the id set here into every piece.
    make(b);
    std::uint32_t place = 0;
    for (auto i : group) {
      auto& piece = pieces[i];
      piece.presort_level = level;
      piece.bundle_id = b.id;
      piece.bundle_sequence = ++place;
    }
    bundles.push_back(std::move(b));
    members.push_back(std::move(group));
  }

  // Groups `candidates` (ascending index) by key below `key_count` with one counting pass;
  // groups of at least the minimum become bundles in ascending key, the others are returned
  // in ascending index.
  template <class Key, class Make>
  std::vector<std::size_t> level(PresortLevel level, const std::vector<std::size_t>& candidates,
                                 std::size_t key_count, Key&& key, Make&& make) {
    counts.assign(key_count, 0);
    for (auto i : candidates) ++counts[key(i)];
    starts.assign(key_count + 1, 0);
    // Running totals: counts 2, 0, 3 give starts 0, 2, 2, 5, so key k owns the places from
    // starts[k] up to starts[k + 1].
    for (std::size_t k = 0; k < key_count; ++k) starts[k + 1] = starts[k] + counts[k];
    sorted.resize(candidates.size());
    {
      // A separate copy serves as the moving write positions, because `starts` is still needed to
      // slice the groups. Reading the candidates in order keeps equal keys in ascending index.
      std::vector<std::uint32_t> at(starts.begin(), starts.end() - 1);
      for (auto i : candidates) sorted[at[key(i)]++] = i;
    }
    for (std::size_t k = 0; k < key_count; ++k) {
      if (counts[k] < kMinBundle) continue;
      // The group is copied out, since the next level overwrites `sorted`.
      bundle(level, std::vector<std::size_t>(sorted.begin() + starts[k], sorted.begin() + starts[k + 1]),
             [&](PresortBundle& b) { make(b, k); });
    }
    // Walks the candidates again instead of `sorted`, so the leftovers keep the ascending order
    // that the next level expects.
    std::vector<std::size_t> rest;
    for (auto i : candidates)
      if (counts[key(i)] < kMinBundle) rest.push_back(i);
    return rest;
  }
};

// Expects digits only. "00501" becomes 501; the zeros come back when the key is formatted to a
// fixed width.
int zip_number(std::string_view zip) {
  int v = 0;
  for (char c : zip) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

bool is_eligible(const PresortAddress& address, const PresortOptions& options) {
  if (options.exclude_non_deliverable && !address.deliverable) return false;
  return is_five_digits(address.zip);
}

PresortResult PresortEngine::run(std::vector<PresortAddress> addresses, const PresortOptions& options) {
  PresortResult result;
  // The eligible pieces move to the front, in input order; nothing is copied.
  std::vector<PresortAddress>& pieces = addresses;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto& a = pieces[i];
    if (is_eligible(a, options)) {
      // `kept` never passes `i`, so no unread piece is overwritten: if the second of three is
      // excluded, the third moves to place 1. A piece already in place is skipped to avoid moving
      // it onto itself.
      if (kept != i) pieces[kept] = std::move(a);
      ++kept;
    } else {
      result.excluded.push_back(ExcludedAddress{
          std::move(a.claimed_lead_id),
          std::string(a.deliverable ? kReasonInvalidZip : kReasonNotDeliverable)});
    }
  }
  // Drops the moved-from tail before any index is taken.
  pieces.resize(kept);

  std::vector<int> zip(pieces.size());
  // Parsed once here because each level asks for a piece's key several times.
  for (std::size_t i = 0; i < pieces.size(); ++i) zip[i] = zip_number(pieces[i].zip);
  // ADC code of each prefix, as a number (codes are three digits, like the prefixes).
  std::vector<int> adc_of_prefix(1000);
  // Looked up once per prefix, not per piece. The numbers serve as keys below 1000, so a longer
  // code would index past the count array.
  for (int p = 0; p < 1000; ++p) adc_of_prefix[static_cast<std::size_t>(p)] = zip_number(adc_for_zip3(fmt::format("{:03}", p)));

  Grouper g(pieces);
  std::vector<std::size_t> all(pieces.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  auto rest = g.level(PresortLevel::FiveDigit, all, 100000, [&](std::size_t i) { return zip[i]; },
                      [&](PresortBundle& b, std::size_t key) {
                        const auto z = fmt::format("{:05}", key);
                        // The first bundle, for ZIP 00501, gets the id "5D-00501-1".
                        b.id = fmt::format("5D-{}-{}", z, b.sequence);
                        b.tray_label = fmt::format("5-DIGIT {}", z);
                        b.facility_name = adc_label_for_zip3(z);
                        b.zip_prefix = z;
                      });
  // 90210 / 100 is 902. Only leftovers count: of 25 pieces under 902, a ZIP bundle of 12 leaves 13
  // here.
  rest = g.level(PresortLevel::ThreeDigit, rest, 1000, [&](std::size_t i) { return zip[i] / 100; },
                 [&](PresortBundle& b, std::size_t key) {
                   const auto prefix = fmt::format("{:03}", key);
                   b.id = fmt::format("3D-{}-{}", prefix, b.sequence);
                   b.tray_label = fmt::format("3-DIGIT {}", prefix);
                   // The lookup is given five digits here as well, so 902 is passed as 90200.
                   b.facility_name = adc_label_for_zip3(prefix + "00");
                   b.zip_prefix = prefix;
                 });
  // Prefixes that share an ADC code are pooled: leftovers of 6 and 5, each too few alone, make a
  // bundle of 11.
  rest = g.level(PresortLevel::Aadc, rest, 1000,
                 [&](std::size_t i) { return adc_of_prefix[static_cast<std::size_t>(zip[i] / 100)]; },
                 [&](PresortBundle& b, std::size_t key) {
                   const auto code = fmt::format("{:03}", key);
                   auto label = adc_label_for_zip3(code + "00");
                   b.id = fmt::format("AADC-{}-{}", code, b.sequence);
                   b.tray_label = "AADC " + label;
                   b.zip_prefix = code;
                   // Moved last, because the tray label above still reads it.
                   b.facility_name = std::move(label);
                 });
  if (!rest.empty()) {
    g.bundle(PresortLevel::MixedAadc, std::move(rest), [](PresortBundle& b) {
      b.id = fmt::format("MIXED-{}", b.sequence);
      b.tray_label = "MIXED AADC";
      b.zip_prefix = "MXD";
    });
  }

  // Mailing order is level, bundle id, place. Bundles were made level by level in ascending
  // key, and within a level the ids differ first in their fixed-width key, so the order in
  // which they were made is already that order, for the pieces and for the bundles.
  result.addresses.reserve(pieces.size());
  // Each level puts a piece either in a bundle or in the leftovers, so every index occurs in
  // exactly one group and no piece is moved twice.
  for (const auto& group : g.members)
    for (auto i : group) result.addresses.push_back(std::move(pieces[i]));
  result.bundles = std::move(g.bundles);
  return result;
}

PresortSummary summarize_presort(const std::vector<PresortAddress>& addresses,
                                 const std::vector<PresortBundle>& bundles,
                                 const std::vector<ExcludedAddress>& excluded) {
  PresortSummary s;
  float sum = 0.0f;
  for (const auto& a : addresses) {
    // A piece without a level adds no savings but still counts in the total that divides the sum.
    if (!a.presort_level) continue;
    ++s.by_level[std::string(display_text(*a.presort_level))];
    sum += savings_rate(*a.presort_level);
  }
  for (const auto& b : bundles) {
    switch (b.level) {
      case PresortLevel::FiveDigit: ++s.five_digit_bundles; break;
      case PresortLevel::ThreeDigit: ++s.three_digit_bundles; break;
      case PresortLevel::Aadc: ++s.aadc_bundles; break;
      case PresortLevel::MixedAadc: ++s.mixed_bundles; break;
    }
  }
  s.total_pieces = static_cast<std::uint32_t>(addresses.size());
  s.excluded_pieces = static_cast<std::uint32_t>(excluded.size());
  s.exclusion_reasons = excluded;
  // Skipped for an empty list, which would divide by zero.
  if (!addresses.empty()) s.estimated_savings_percent = sum / static_cast<float>(addresses.size()) * 100.0f;
  return s;
}

PresortStatistics compute_presort_statistics(const std::vector<PresortAddress>& addresses,
                                             const PresortOptions& options) {
  PresortStatistics st;
  // The view keys point into the ZIP texts of `addresses`, which must stay unchanged while these
  // maps are in use.
  std::unordered_map<std::string_view, std::uint32_t> by_zip, by_prefix;
  std::unordered_map<std::string, std::uint32_t> by_adc;
  std::uint32_t h = 0;
  for (const auto& a : addresses) {
    if (!is_eligible(a, options)) {
      ++st.excluded_count;
      continue;
    }
    ++h;
    std::string_view zip(a.zip);
    ++by_zip[zip];
    ++by_prefix[zip.substr(0, 3)];
    ++by_adc[adc_for_zip3(zip)];
  }
  st.total_pieces = h;

  // Compared with eligible pieces only; reaching the number exactly is enough.
  const std::uint32_t minimum = options.marketing ? 200 : 500;
  const char* class_name = options.marketing ? "Marketing Mail" : "First-Class";
  st.meets_minimum = h >= minimum;
  if (!st.meets_minimum)
    st.warnings.push_back(fmt::format("Only {} pieces - need {} for {} presort discount", h, minimum, class_name));

  std::uint32_t d = 0, t = 0;
  std::unordered_map<std::string_view, std::uint32_t> large_by_prefix;
  for (const auto& [zip, n] : by_zip) {
    if (n < kMinBundle) continue;
    d += n;
    // Remembers how many pieces of the prefix are already in ZIP bundles, so the next loop does
    // not count them twice.
    large_by_prefix[zip.substr(0, 3)] += n;
  }
  for (const auto& [prefix, n] : by_prefix) {
    auto it = large_by_prefix.find(prefix);
    // With 12 pieces in 90210, 6 in 90211 and 5 in 90212, prefix 902 has 23 - 12 = 11 left, enough
    // for the 3-digit level.
    std::uint32_t rest = n - (it == large_by_prefix.end() ? 0 : it->second);
    if (rest >= kMinBundle) t += rest;
  }
  std::uint32_t r = h >= d + t ? h - d - t : 0;
  std::uint32_t largest_adc = 0;
  for (const auto& [key, n] : by_adc) largest_adc = std::max(largest_adc, n);
  std::uint32_t aadc = 0, mixed = r;
  // An approximation that can differ from a real run: `largest_adc` includes pieces already placed
  // at finer levels, and half of the remainder is assumed to reach AADC. A remainder of 15 splits
  // into 7 and 8.
  if (r >= kMinBundle && largest_adc >= kMinBundle) {
    aadc = r / 2;
    mixed = r - aadc;
  }
  st.five_digit_count = d;
  st.three_digit_count = t;
  st.aadc_count = aadc;
  st.mixed_count = mixed;
  if (h != 0) {
    // For 100 pieces split 60, 20, 10 and 10 this is 21 + 5 + 1.5 + 0.5 = 28, so the estimate is
    // 28 percent.
    float weighted = 0.35f * static_cast<float>(d) + 0.25f * static_cast<float>(t) + 0.15f * static_cast<float>(aadc) +
                     0.05f * static_cast<float>(mixed);
    st.estimated_savings_percent = weighted / static_cast<float>(h) * 100.0f;
  }
  if (st.excluded_count != 0)
    st.warnings.push_back(fmt::format("{} addresses excluded (non-deliverable or invalid ZIP)", st.excluded_count));
  if (h != 0 && d == 0) st.warnings.push_back("No 5-digit bundles possible - addresses too spread out");
  return st;
}

}  // namespace presort
