/*
 * Picks and joins entries of run outcomes and id lists, and cuts texts into words, pieces and
 * match offsets. The outcome functions are thin overloads over two private templates, and
 * capitalized_words builds on split_words. Positions in texts are byte offsets, with UTF-8 decoded
 * only where white space or a first letter matters.
 */
#include "core/lists.h"

#include "core/unicode.h"

namespace core {
namespace {

// The kind is tested before the failure, which has meaning only for Failed. A failure that is not
// retryable keeps its id in the result, so that lead counts as processed.
template <class Outcome>
std::vector<std::string> result_ids(const std::vector<Outcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes)
    if (!(o.kind == Outcome::Kind::Failed && o.failure.retryable)) out.push_back(o.claimed_lead_id);
  return out;
}

template <class T>
std::vector<T> appended(std::vector<T> first, std::vector<T> more) {
  first.insert(first.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return first;
}

}  // namespace

std::vector<std::string> collect_result_ids(const std::vector<EnrichOutcome>& outcomes) { return result_ids(outcomes); }
std::vector<std::string> collect_result_ids(const std::vector<ValidateOutcome>& outcomes) { return result_ids(outcomes); }

std::vector<EnrichOutcome> append_results(std::vector<EnrichOutcome> first, std::vector<EnrichOutcome> more) {
  return appended(std::move(first), std::move(more));
}
std::vector<ValidateOutcome> append_results(std::vector<ValidateOutcome> first, std::vector<ValidateOutcome> more) {
  return appended(std::move(first), std::move(more));
}

// Skipped ids leave no gap, so the result can be shorter than `ids` and its positions need not
// match; a repeated id repeats its text.
std::vector<std::string> lookup_texts_by_ids(const std::vector<std::int64_t>& ids,
                                             const std::unordered_map<std::int64_t, std::string>& texts) {
  std::vector<std::string> out;
  for (auto id : ids)
    if (auto it = texts.find(id); it != texts.end()) out.push_back(it->second);
  return out;
}

// The end is excluded: 2 to 6 with 3 used gives 2, 4, 5. A begin at or past the end gives nothing.
std::vector<std::size_t> unused_indices(std::size_t begin, std::size_t end, const std::unordered_set<std::size_t>& used) {
  std::vector<std::size_t> out;
  for (std::size_t i = begin; i < end; ++i)
    if (!used.contains(i)) out.push_back(i);
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  // npos means that no word is open. In " ab c" a word opens at 1, closes at the blank at 3, and
  // the next opens at 4.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = decode_utf8_at(text, i);
    // Bytes that are not valid UTF-8 count as part of a word, so they are kept and never split it.
    const bool space = ch.valid && is_unicode_space(ch.code);
    if (space && start != std::string_view::npos) {
      out.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += ch.size;
  }
  // The last word has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

std::vector<std::string> capitalized_words(std::string_view text) {
  auto words = split_words(text);
  for (auto& w : words) {
    // split_words yields no empty words, so there is a first character to decode. Its size in
    // bytes is where the unchanged rest begins.
    const auto first = decode_utf8_at(w, 0);
    w = upper_text(std::string_view(w).substr(0, first.size)) + w.substr(first.size);
  }
  return words;
}

std::vector<std::string> split_name_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A start equal to the size is still allowed and gives an empty piece, which the length test
  // drops; the next start lies past the end and stops the loop.
  while (start <= text.size()) {
    auto cut = text.find_first_of(" (,-", start);
    if (cut == std::string_view::npos) cut = text.size();
    // "Smith, Jo-Anne" gives "Smith" and "Anne": "Jo" is too short, as is the empty piece between
    // comma and blank.
    if (cut - start >= 3) out.emplace_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  return out;
}

std::vector<std::size_t> match_positions(std::string_view text, std::string_view pattern) {
  std::vector<std::size_t> out;
  // An empty pattern would match without moving the search forward, and the loop below would not
  // end.
  if (pattern.empty()) return out;
  // The search resumes after the whole match, so "aa" in "aaaa" is found at 0 and 2, not at 1.
  for (auto at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + pattern.size()))
    out.push_back(at);
  return out;
}

}  // namespace core
