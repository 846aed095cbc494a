/*
 * Checks the small list operations: collecting ids, joining leads to claims, filtering by id or
 * event, and cutting text into words or positions. The tests care mostly about order, duplicates
 * and what gets skipped, because several results follow one input's order while another input only
 * selects. Local structs stand in for the records, and project reduces results to one field so
 * that a whole list can be compared at once.
 */
#include "core/lists.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Strings = std::vector<std::string>;

// Stand-ins with the members the operations read.
struct Lead {
  std::int64_t id;
  std::string docket_number;
  // Empty when the lead has no judge; collect_judge_ids leaves such leads out.
  std::optional<std::int64_t> judge_id;
  // Lets the join test compare a whole lead, also inside an optional.
  bool operator==(const Lead&) const = default;
};
struct ClaimedLead {
  std::string id;
  std::int64_t lead_id;
  bool operator==(const ClaimedLead&) const = default;
};
struct ClaimedLeadWithLead {
  ClaimedLead claimed_lead;
  // Stays empty when the claim's lead was not loaded; the claim itself is kept.
  std::optional<Lead> lead;
};
struct ExportRule {
  std::string id;
  bool enabled;
};
struct Webhook {
  std::string url;
  bool enabled;
  std::vector<std::string> events;
};

template <class T, class F>
auto project(const std::vector<T>& items, F f) {
  // The element type is what f returns, with reference and const removed so a vector can hold it.
  // items.front() is only inspected for its type and never run, so an empty list is fine.
  std::vector<std::decay_t<decltype(f(items.front()))>> out;
  for (const auto& i : items) out.push_back(f(i));
  return out;
}

core::RunFailure failure(bool retryable, std::uint16_t status) { return {"boom", status, retryable}; }

// A failure counts as a result unless it is marked retryable. c4 and c5 failed for good and are
// collected; c3 is left out so that it can be tried again. The flag decides, not the status: c5
// has no status at all and still counts.
TEST(CollectResultIds, LeavesOutOnlyRetryableFailures) {
  using K = core::EnrichOutcome::Kind;
  const std::vector<core::EnrichOutcome> run{
      {"c1", K::Found, {}},
      {"c2", K::Answered, {}},
      {"c3", K::Failed, failure(true, 429)},
      {"c4", K::Failed, {"unparsable reply", 200, false}},
      {"c5", K::Failed, {"connection refused", std::nullopt, false}},
  };
  EXPECT_EQ(core::collect_result_ids(run), (Strings{"c1", "c2", "c4", "c5"}));

  using V = core::ValidateOutcome::Kind;
  const std::vector<core::ValidateOutcome> validation{
      {"v1", V::Deliverable, {}}, {"v2", V::NeedsUnit, {}}, {"v3", V::Answered, {}},
      {"v4", V::Failed, failure(true, 429)}, {"v5", V::Failed, failure(false, 500)},
  };
  EXPECT_EQ(core::collect_result_ids(validation), (Strings{"v1", "v2", "v3", "v5"}));
}

TEST(CollectResultIds, AllRateLimitedMarksNothing) {
  std::vector<core::EnrichOutcome> run;
  for (int i = 0; i < 4; ++i) run.push_back({"c" + std::to_string(i), core::EnrichOutcome::Kind::Failed, failure(true, 429)});
  EXPECT_TRUE(core::collect_result_ids(run).empty());
}

// The retry round is appended and does not replace the earlier entry, so "b" stands twice in the
// joined list. Its first entry is a retryable failure and is skipped, so the collected ids hold
// "b" once.
TEST(AppendResults, RetryRoundGoesOnTheEnd) {
  using K = core::EnrichOutcome::Kind;
  std::vector<core::EnrichOutcome> first{{"a", K::Found, {}}, {"b", K::Failed, failure(true, 429)}};
  std::vector<core::EnrichOutcome> retry{{"b", K::Answered, {}}};
  auto all = core::append_results(first, retry);
  EXPECT_EQ(project(all, [](const auto& o) { return o.claimed_lead_id; }), (Strings{"a", "b", "b"}));
  EXPECT_EQ(core::collect_result_ids(all), (Strings{"a", "b"}));
}

// Shared by several tests: D-1 and judge 7 appear twice to expose any removal of duplicates, and
// lead 11 has no judge to exercise skipping.
const std::vector<Lead> kLeads{{10, "D-1", 7}, {11, "D-2", std::nullopt}, {12, "D-1", 7}, {13, "D-3", 9}};

TEST(LeadProjections, KeepOrderAndDuplicates) {
  EXPECT_EQ(core::collect_docket_numbers(kLeads), (Strings{"D-1", "D-2", "D-1", "D-3"}));
  using Pair = std::pair<std::int64_t, std::string>;
  EXPECT_EQ(core::collect_lead_id_docket_pairs(kLeads),
            (std::vector<Pair>{{10, "D-1"}, {11, "D-2"}, {12, "D-1"}, {13, "D-3"}}));
  // Four leads give three ids, so positions here do not line up with the leads.
  EXPECT_EQ(core::collect_judge_ids(kLeads), (std::vector<std::int64_t>{7, 7, 9}));
  EXPECT_EQ(core::collect_claim_lead_ids(std::vector<ClaimedLead>{{"a", 3}, {"b", 1}, {"c", 3}}),
            (std::vector<std::int64_t>{3, 1, 3}));
}

// The order comes from the id list, not from the map, and a repeated id repeats its text. The
// unknown 3 leaves no gap, so the result can be shorter than the list and must not be matched to
// it by index.
TEST(LookupTextsByIds, FollowsIdListAndSkipsUnknown) {
  const std::unordered_map<std::int64_t, std::string> judges{{1, "Judge A"}, {2, "Judge B"}};
  EXPECT_EQ(core::lookup_texts_by_ids({2, 3, 1, 2}, judges), (Strings{"Judge B", "Judge A", "Judge B"}));
  EXPECT_TRUE(core::lookup_texts_by_ids({}, judges).empty());
}

// The requested ids only select; order and number come from the claims. Asking for c4 then c1
// gives c1, c4, and asking for c2 twice gives it once. "C3" is upper case on purpose, to show that
// "c3" does not match it.
TEST(FilterClaimedLeads, MembershipOnlyInClaimOrder) {
  const std::vector<ClaimedLead> claims{{"c1", 1}, {"c2", 2}, {"C3", 3}, {"c4", 4}};
  struct Case {
    Strings requested;
    Strings expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"c4", "c1"}, {"c1", "c4"}},
      {{"c2", "c2"}, {"c2"}},
      {{"c3", " c1", "c9"}, {}},  // exact bytes: no case folding, no trimming
      {{"C3"}, {"C3"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(project(core::filter_claimed_leads(claims, c.requested), [](const auto& x) { return x.id; }), c.expected);
}

// There is one row per claim. c1 and c3 share lead 10 and both must carry it in full, so the join
// has to copy the lead; c2 points to the absent 99 and stays with an empty lead.
TEST(WithLeads, AttachesCopiesAndKeepsUnloaded) {
  const std::vector<ClaimedLead> claims{{"c1", 10}, {"c2", 99}, {"c3", 10}};
  const std::map<std::int64_t, Lead> by_id{{10, kLeads[0]}};
  auto joined = core::with_leads<ClaimedLeadWithLead>(claims, by_id);
  // Must stop the test on a wrong size, since the checks below index up to 2.
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[0].lead, kLeads[0]);
  EXPECT_EQ(joined[1].claimed_lead.id, "c2");
  EXPECT_EQ(joined[1].lead, std::nullopt);
  EXPECT_EQ(joined[2].lead, kLeads[0]);
}

// A rule has to be both enabled and requested: r2 is requested but off, r4 is on but not
// requested. An empty request selects nothing; it does not mean all rules.
TEST(FilterRulesByIds, EnabledAndRequestedInRuleOrder) {
  const std::vector<ExportRule> rules{{"r1", true}, {"r2", false}, {"r3", true}, {"r4", true}};
  auto ids = [](const auto& rs) { return project(rs, [](const auto& r) { return r.id; }); };
  EXPECT_EQ(ids(core::filter_rules_by_ids(rules, Strings{"r3", "r2", "r1", "r3"})), (Strings{"r1", "r3"}));
  EXPECT_TRUE(core::filter_rules_by_ids(rules, Strings{}).empty());
  EXPECT_TRUE(core::filter_rules_by_ids(rules, Strings{"R1"}).empty());
}

// A hook with no events, such as "d", is subscribed to nothing, and "c" fails on letter case
// alone. The event may stand anywhere in the hook's list, as "e" shows.
TEST(FilterSubscribedWebhooks, EnabledWithExactEventName) {
  const std::vector<Webhook> hooks{
      {"a", true, {"lead.claimed", "lead.exported"}},
      {"b", false, {"lead.claimed"}},
      {"c", true, {"Lead.Claimed"}},
      {"d", true, {}},
      {"e", true, {"lead.exported", "lead.claimed"}},
  };
  auto urls = [](const auto& hs) { return project(hs, [](const auto& h) { return h.url; }); };
  EXPECT_EQ(urls(core::filter_subscribed_webhooks(hooks, "lead.claimed")), (Strings{"a", "e"}));
  EXPECT_EQ(urls(core::filter_subscribed_webhooks(hooks, "saved_search.created")), Strings{});
}

TEST(CallableProjections, SkipAndTransform) {
  // A callable that returns no address drops that lead, so D-2 disappears and the other three keep
  // their order.
  auto addresses = core::build_presort_addresses(kLeads, [](const Lead& l) -> std::optional<std::string> {
    if (!l.judge_id) return std::nullopt;
    return l.docket_number;
  });
  EXPECT_EQ(addresses, (Strings{"D-1", "D-1", "D-3"}));

  // Each text reaches the callable whole, comma included; quoting is left to the callable.
  EXPECT_EQ(core::export_text_cells({"a", "b,c"}, [](const std::string& t) { return "[" + t + "]"; }),
            (Strings{"[a]", "[b,c]"}));

  // Only the name goes through the callable; each count stays with its name.
  const std::map<std::string, std::int64_t> counts{{"acme  bank", 3}, {"zed", 1}};
  auto top = core::collect_top_plaintiffs(counts, [](const std::string& n) { return n + "!"; });
  EXPECT_EQ(top, (std::vector<std::pair<std::string, std::int64_t>>{{"acme  bank!", 3}, {"zed!", 1}}));
}

// The end is exclusive: 0 to 6 without 1 and 4 leaves 0, 2, 3, 5, and the used 9 lies outside and
// has no effect. A start beyond the end gives an empty list; with unsigned indices a size computed
// as 2 - 5 would wrap to a huge number.
TEST(UnusedIndices, AscendingOutsideUsedSet) {
  EXPECT_EQ(core::unused_indices(0, 6, {1, 4, 9}), (std::vector<std::size_t>{0, 2, 3, 5}));
  EXPECT_EQ(core::unused_indices(3, 5, {}), (std::vector<std::size_t>{3, 4}));
  EXPECT_TRUE(core::unused_indices(4, 4, {}).empty());
  EXPECT_TRUE(core::unused_indices(5, 2, {}).empty());
}

// Runs of white space count as one cut and produce no empty words. Splitting covers Unicode spaces
// such as U+00A0 and U+3000, and an invalid byte like \xff stays in its word without ending the
// split.
TEST(SplitWords, UnicodeWhiteSpaceRuns) {
  const std::pair<const char*, Strings> cases[] = {
      {"John  Q\tPublic", {"John", "Q", "Public"}},
      {"  lead  ", {"lead"}},
      {"", {}},
      {" \n\t ", {}},
      {"a\u00A0b\u3000c\u2003d\u2028e", {"a", "b", "c", "d", "e"}},
      {"a\u200Bb", {"a\u200Bb"}},  // zero-width space is no white space
      {"José  Núñez", {"José", "Núñez"}},
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(core::split_words(text), words) << text;
}

// Only the first character changes, so the inner capital of "mcDonald" survives. Upper-casing can
// lengthen a word: "ß" becomes "SS" and the single "ﬁ" ligature becomes "FI", so it cannot be done
// byte for byte in place.
TEST(CapitalizedWords, UpperCasesFirstCharacterOnly) {
  const std::pair<const char*, Strings> cases[] = {
      {"john mcDonald", {"John", "McDonald"}},
      {"élodie  o'neil", {"Élodie", "O'neil"}},
      {"ßtraße", {"SStraße"}},
      {"ﬁrst", {"FIrst"}},
      {"ǆemal", {"Ǆemal"}},
      {"123 abc", {"123", "Abc"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(core::capitalized_words(text), words) << text;
}

// A piece needs at least three bytes, not characters: "AB" is dropped, while "ÉA" passes with two
// characters. The opening bracket cuts but the closing one does not, hence "RET)".
TEST(SplitNamePieces, CutsAtSeparatorsAndDropsShortPieces) {
  const std::pair<const char*, Strings> cases[] = {
      {"SMITH-JONES, AB", {"SMITH", "JONES"}},
      {"JOHN Q. PUBLIC (RET)", {"JOHN", "PUBLIC", "RET)"}},
      {"", {}},
      {"AL", {}},
      {"ABC", {"ABC"}},
      {"É J", {}},   // "É" is two bytes
      {"ÉA J", {"ÉA"}},  // three bytes
      {"--,,((", {}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(core::split_name_pieces(text), pieces) << text;
}

// The search goes on after the end of a match, so "aaaa" gives 0 and 2, not 1. Positions are byte
// offsets: the first "ë" takes bytes 2 and 3, which puts the second at 7. An empty needle gives no
// match; a loop that advances by its length would never end.
TEST(MatchPositions, NonOverlappingLeftToRight) {
  using P = std::vector<std::size_t>;
  EXPECT_EQ(core::match_positions("aaaa", "aa"), (P{0, 2}));
  EXPECT_EQ(core::match_positions("JUDGE SMITH JUDGE", "JUDGE"), (P{0, 12}));
  EXPECT_EQ(core::match_positions("Zoë Zoë", "ë"), (P{2, 7}));
  EXPECT_EQ(core::match_positions("abc", "x"), P{});
  EXPECT_EQ(core::match_positions("abc", ""), P{});
  EXPECT_EQ(core::match_positions("", "a"), P{});
}

}  // namespace
