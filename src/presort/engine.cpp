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

constexpr std::size_t kMinBundle = 10;

bool is_five_digits(std::string_view zip) {
  return zip.size() == 5 && std::ranges::all_of(zip, [](char c) { return c >= '0' && c <= '9'; });
}

// One run's bundle numbering and placing.
struct Placer {
  std::vector<PresortAddress>& pieces;
  std::vector<bool> placed;
  std::vector<PresortBundle> bundles;
  std::uint32_t counter = 0;

  explicit Placer(std::vector<PresortAddress>& p) : pieces(p), placed(p.size(), false) {}

  // Numbers the next bundle; `make` fills its texts from the number.
  template <class Make>
  void bundle(PresortLevel level, const std::vector<std::size_t>& members, Make&& make) {
    PresortBundle b;
    b.level = level;
    b.sequence = ++counter;
    b.piece_count = static_cast<std::uint32_t>(members.size());
    make(b);
    std::uint32_t place = 0;
    for (auto i : members) {
      auto& piece = pieces[i];
      piece.presort_level = level;
      piece.bundle_id = b.id;
      piece.bundle_sequence = ++place;
      placed[i] = true;
    }
    bundles.push_back(std::move(b));
  }

  // The unplaced pieces grouped by `key`, in ascending key, members in ascending index.
  template <class Key>
  std::map<std::string, std::vector<std::size_t>> groups(Key&& key) const {
    std::map<std::string, std::vector<std::size_t>> out;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (!placed[i]) out[key(pieces[i])].push_back(i);
    return out;
  }
};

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
      if (kept != i) pieces[kept] = std::move(a);
      ++kept;
    } else {
      result.excluded.push_back(ExcludedAddress{
          std::move(a.claimed_lead_id),
          std::string(a.deliverable ? kReasonInvalidZip : kReasonNotDeliverable)});
    }
  }
  pieces.resize(kept);

  Placer placer(pieces);
  for (const auto& [zip, members] : placer.groups([](const PresortAddress& a) { return a.zip; })) {
    if (members.size() < kMinBundle) continue;
    placer.bundle(PresortLevel::FiveDigit, members, [&](PresortBundle& b) {
      b.id = fmt::format("5D-{}-{}", zip, b.sequence);
      b.tray_label = fmt::format("5-DIGIT {}", zip);
      b.zip_prefix = zip;
      b.facility_name = adc_label_for_zip3(zip);
    });
  }
  for (const auto& [prefix, members] : placer.groups([](const PresortAddress& a) { return a.zip.substr(0, 3); })) {
    if (members.size() < kMinBundle) continue;
    placer.bundle(PresortLevel::ThreeDigit, members, [&](PresortBundle& b) {
      b.id = fmt::format("3D-{}-{}", prefix, b.sequence);
      b.tray_label = fmt::format("3-DIGIT {}", prefix);
      b.zip_prefix = prefix;
      b.facility_name = adc_label_for_zip3(prefix + "00");
    });
  }
  for (const auto& [key, members] : placer.groups([](const PresortAddress& a) { return adc_for_zip3(a.zip); })) {
    if (members.size() < kMinBundle) continue;
    placer.bundle(PresortLevel::Aadc, members, [&](PresortBundle& b) {
      auto label = adc_label_for_zip3(key + "00");
      b.id = fmt::format("AADC-{}-{}", key, b.sequence);
      b.tray_label = "AADC " + label;
      b.zip_prefix = key;
      b.facility_name = std::move(label);
    });
  }
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (!placer.placed[i]) rest.push_back(i);
  if (!rest.empty()) {
    placer.bundle(PresortLevel::MixedAadc, rest, [](PresortBundle& b) {
      b.id = fmt::format("MIXED-{}", b.sequence);
      b.tray_label = "MIXED AADC";
      b.zip_prefix = "MXD";
    });
  }

  // Mailing order of pieces: level rank, bundle id (bytes, absent first), place.
  std::vector<std::size_t> order(pieces.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) {
    const auto& a = pieces[x];
    const auto& b = pieces[y];
    if (auto ra = level_rank(a.presort_level), rb = level_rank(b.presort_level); ra != rb) return ra < rb;
    std::string_view ia = a.bundle_id ? std::string_view(*a.bundle_id) : std::string_view();
    std::string_view ib = b.bundle_id ? std::string_view(*b.bundle_id) : std::string_view();
    if (int c = ia.compare(ib); c != 0) return c < 0;
    return a.bundle_sequence.value_or(0) < b.bundle_sequence.value_or(0);
  });
  // Applied in place, cycle by cycle: position i receives the piece at order[i].
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    std::size_t j = i;
    PresortAddress held = std::move(pieces[i]);
    while (order[j] != i) {
      std::size_t next = order[j];
      pieces[j] = std::move(pieces[next]);
      order[j] = j;
      j = next;
    }
    pieces[j] = std::move(held);
    order[j] = j;
  }
  result.addresses = std::move(pieces);

  result.bundles = std::move(placer.bundles);
  std::ranges::stable_sort(result.bundles, [](const PresortBundle& a, const PresortBundle& b) {
    if (a.level != b.level) return a.level < b.level;
    return a.zip_prefix < b.zip_prefix;
  });
  return result;
}

PresortSummary summarize_presort(const std::vector<PresortAddress>& addresses,
                                 const std::vector<PresortBundle>& bundles,
                                 const std::vector<ExcludedAddress>& excluded) {
  PresortSummary s;
  float sum = 0.0f;
  for (const auto& a : addresses) {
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
  if (!addresses.empty()) s.estimated_savings_percent = sum / static_cast<float>(addresses.size()) * 100.0f;
  return s;
}

PresortStatistics compute_presort_statistics(const std::vector<PresortAddress>& addresses,
                                             const PresortOptions& options) {
  PresortStatistics st;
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
    large_by_prefix[zip.substr(0, 3)] += n;
  }
  for (const auto& [prefix, n] : by_prefix) {
    auto it = large_by_prefix.find(prefix);
    std::uint32_t rest = n - (it == large_by_prefix.end() ? 0 : it->second);
    if (rest >= kMinBundle) t += rest;
  }
  std::uint32_t r = h >= d + t ? h - d - t : 0;
  std::uint32_t largest_adc = 0;
  for (const auto& [key, n] : by_adc) largest_adc = std::max(largest_adc, n);
  std::uint32_t aadc = 0, mixed = r;
  if (r >= kMinBundle && largest_adc >= kMinBundle) {
    aadc = r / 2;
    mixed = r - aadc;
  }
  st.five_digit_count = d;
  st.three_digit_count = t;
  st.aadc_count = aadc;
  st.mixed_count = mixed;
  if (h != 0) {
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
