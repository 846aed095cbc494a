// Selections and projections over the lists the features pass between their steps, and the
// word splitting they share. Outputs keep input order and duplicates unless said otherwise;
// membership tests compare texts byte for byte. Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace core {

// ---- Per-lead outcomes of enrichment and validation runs ----

// A lead the service could not answer for. Retryable (an HTTP 429, say) leaves it unmarked.
struct RunFailure {
  std::string message;
  std::optional<std::uint16_t> http_status;  // nothing when no HTTP answer arrived
  bool retryable = false;

  bool operator==(const RunFailure&) const = default;
};

struct EnrichOutcome {
  enum class Kind : std::uint8_t { Found, Answered, Failed };  // Found: status "success"
  std::string claimed_lead_id;
  Kind kind = Kind::Answered;
  RunFailure failure;  // Failed only

  bool operator==(const EnrichOutcome&) const = default;
};

struct ValidateOutcome {
  // Deliverable: status "deliverable"; NeedsUnit: "deliverable_needs_unit"; Answered: any other.
  enum class Kind : std::uint8_t { Deliverable, NeedsUnit, Answered, Failed };
  std::string claimed_lead_id;
  Kind kind = Kind::Answered;
  RunFailure failure;  // Failed only

  bool operator==(const ValidateOutcome&) const = default;
};

// The ids to mark processed: every outcome except a retryable failure.
std::vector<std::string> collect_result_ids(const std::vector<EnrichOutcome>& outcomes);
std::vector<std::string> collect_result_ids(const std::vector<ValidateOutcome>& outcomes);

// `first` with `more` moved onto its end.
std::vector<EnrichOutcome> append_results(std::vector<EnrichOutcome> first, std::vector<EnrichOutcome> more);
std::vector<ValidateOutcome> append_results(std::vector<ValidateOutcome> first, std::vector<ValidateOutcome> more);

// ---- Record lists (any record with the members named) ----

template <class L>
  requires requires(const L& l) { l.docket_number; }
auto collect_docket_numbers(const std::vector<L>& leads) {
  std::vector<std::remove_cvref_t<decltype(L::docket_number)>> out;
  out.reserve(leads.size());
  for (const auto& l : leads) out.push_back(l.docket_number);
  return out;
}

template <class L>
  requires requires(const L& l) { l.id; l.docket_number; }
auto collect_lead_id_docket_pairs(const std::vector<L>& leads) {
  std::vector<std::pair<std::remove_cvref_t<decltype(L::id)>, std::remove_cvref_t<decltype(L::docket_number)>>> out;
  out.reserve(leads.size());
  for (const auto& l : leads) out.emplace_back(l.id, l.docket_number);
  return out;
}

// The judge ids of the leads that have one.
template <class L>
  requires requires(const L& l) { l.judge_id.has_value(); *l.judge_id; }
auto collect_judge_ids(const std::vector<L>& leads) {
  std::vector<typename std::remove_cvref_t<decltype(L::judge_id)>::value_type> out;
  for (const auto& l : leads)
    if (l.judge_id) out.push_back(*l.judge_id);
  return out;
}

template <class C>
  requires requires(const C& c) { c.lead_id; }
auto collect_claim_lead_ids(const std::vector<C>& claims) {
  std::vector<std::remove_cvref_t<decltype(C::lead_id)>> out;
  out.reserve(claims.size());
  for (const auto& c : claims) out.push_back(c.lead_id);
  return out;
}

// For each id in order, its text in `texts`; ids without one are skipped.
std::vector<std::string> lookup_texts_by_ids(const std::vector<std::int64_t>& ids,
                                             const std::unordered_map<std::int64_t, std::string>& texts);

// The claimed leads whose `id` is requested, in claim order (an empty request keeps none).
template <class C>
  requires requires(const C& c) { std::string_view(c.id); }
std::vector<C> filter_claimed_leads(const std::vector<C>& claims, const std::vector<std::string>& requested_ids) {
  const std::unordered_set<std::string_view> wanted(requested_ids.begin(), requested_ids.end());
  std::vector<C> out;
  for (const auto& c : claims)
    if (wanted.contains(std::string_view(c.id))) out.push_back(c);
  return out;
}

// Each claimed lead paired with a copy of its lead row, or with none when `leads_by_id` has
// no row under its `lead_id`: Out is built as Out{claim, std::optional<lead>}.
template <class Out, class C, class Map>
  requires requires(const C& c, const Map& m) {
    m.find(c.lead_id) != m.end();
    Out{c, std::optional<typename Map::mapped_type>{}};
  }
std::vector<Out> with_leads(const std::vector<C>& claims, const Map& leads_by_id) {
  std::vector<Out> out;
  out.reserve(claims.size());
  for (const auto& c : claims) {
    auto it = leads_by_id.find(c.lead_id);
    std::optional<typename Map::mapped_type> lead;
    if (it != leads_by_id.end()) lead = it->second;
    out.push_back(Out{c, std::move(lead)});
  }
  return out;
}

// The enabled rules whose `id` is requested, in rule order.
template <class R, class Id>
  requires requires(const R& r, const Id& id) {
    bool(r.enabled);
    r.id == id;
  }
std::vector<R> filter_rules_by_ids(const std::vector<R>& rules, const std::vector<Id>& requested_ids) {
  std::vector<R> out;
  for (const auto& r : rules)
    if (r.enabled && std::ranges::find(requested_ids, r.id) != requested_ids.end()) out.push_back(r);
  return out;
}

// The enabled webhooks whose `events` hold `event` exactly.
template <class W>
  requires requires(const W& w, std::string_view e) {
    bool(w.enabled);
    std::ranges::find(w.events, e);
  }
std::vector<W> filter_subscribed_webhooks(const std::vector<W>& webhooks, std::string_view event) {
  std::vector<W> out;
  for (const auto& w : webhooks)
    if (w.enabled && std::ranges::find(w.events, event) != std::ranges::end(w.events)) out.push_back(w);
  return out;
}

// What `build` makes of each lead (it returns an optional), skipping the leads it makes none for.
template <class L, class Build>
auto build_presort_addresses(const std::vector<L>& leads, Build&& build) {
  using Address = typename std::remove_cvref_t<std::invoke_result_t<Build&, const L&>>::value_type;
  std::vector<Address> out;
  for (const auto& l : leads)
    if (auto a = build(l)) out.push_back(std::move(*a));
  return out;
}

// Each text as a CSV cell, by the export's `escape`.
template <class Escape>
std::vector<std::string> export_text_cells(const std::vector<std::string>& texts, Escape&& escape) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(escape(t));
  return out;
}

// (name, count) pairs with each name through `normalize`, in no fixed order (callers sort).
template <class Map, class Normalize>
auto collect_top_plaintiffs(const Map& counts, Normalize&& normalize) {
  std::vector<std::pair<std::string, typename Map::mapped_type>> out;
  out.reserve(counts.size());
  for (const auto& [name, count] : counts) out.emplace_back(normalize(name), count);
  return out;
}

// The indices of [begin, end) not in `used`, ascending.
std::vector<std::size_t> unused_indices(std::size_t begin, std::size_t end, const std::unordered_set<std::size_t>& used);

// ---- Words ----

// The words between runs of Unicode white space; no empty words.
std::vector<std::string> split_words(std::string_view text);
// The words of split_words, each with its first character fully upper-cased ("ß" gives "SS").
std::vector<std::string> capitalized_words(std::string_view text);
// The pieces between blanks, "(", "," and "-" that are at least 3 bytes long.
std::vector<std::string> split_name_pieces(std::string_view text);
// Byte offsets of the non-overlapping occurrences of `pattern`, left to right (none for an
// empty pattern).
std::vector<std::size_t> match_positions(std::string_view text, std::string_view pattern);

}  // namespace core
