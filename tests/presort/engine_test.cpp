// The presort engine, the ADC table, the preview estimate and the JSON forms on the worked
// examples: bundles, ids, places, tray labels, facilities, mailing order, counts and savings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "codec/json.h"
#include "presort/engine.h"
#include "presort/zip_data.h"
#include "records/presort.h"

namespace {

using namespace presort;

// `n` deliverable pieces in `zip`, ids "{zip}-{i}" from 1, lead ids counting on from `next_lead`.
void add(std::vector<PresortAddress>& out, const std::string& zip, int n, bool deliverable = true) {
  // Numbering restarts with every call, so adding the same ZIP twice repeats "19103-1"; tests that
  // need unique claimed ids must overwrite them afterwards.
  for (int i = 1; i <= n; ++i) {
    PresortAddress a;
    a.claimed_lead_id = fmt::format("{}-{}", zip, i);
    a.street = "1 Main St";
    a.city = "Town";
    a.state = "PA";
    a.zip = zip;
    // Taken from the size before the push, so the first piece gets 1 and later calls carry on from
    // the pieces already in the vector.
    a.lead_id = static_cast<std::int64_t>(out.size()) + 1;
    a.deliverable = deliverable;
    out.push_back(std::move(a));
  }
}

// A flat picture of one bundle with the level as its JSON text, so that expected results can be
// written as plain brace lists. Rows are filled by position, both in the tables and in rows_of;
// swapping two string fields here would still compile and would mix up the columns.
struct BundleRow {
  std::string id, level, zip_prefix;
  std::optional<std::string> facility;
  std::uint32_t pieces, sequence;
  std::string tray;
};

// Copies the engine's bundles in their given order, without sorting, so a comparison of rows also
// checks the mailing order.
std::vector<BundleRow> rows_of(const std::vector<PresortBundle>& bundles) {
  std::vector<BundleRow> out;
  for (const auto& b : bundles)
    out.push_back({b.id, std::string(json_text(b.level)), b.zip_prefix, b.facility_name, b.piece_count, b.sequence,
                   b.tray_label});
  return out;
}

// Compares bundle by bundle and field by field, so that a failure names the one field that differs
// instead of dumping whole records.
void expect_bundles(const std::vector<PresortBundle>& got, const std::vector<BundleRow>& want) {
  auto rows = rows_of(got);
  // Guards the indexing of `want` below. A failed ASSERT leaves only this helper; the calling test
  // goes on with its later checks.
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Adds the expected bundle id to each failure message from this pass of the loop, since the
    // line number alone does not tell which row failed.
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(rows[i].id, want[i].id);
    EXPECT_EQ(rows[i].level, want[i].level);
    EXPECT_EQ(rows[i].zip_prefix, want[i].zip_prefix);
    // Both sides are optionals: nullopt matches only nullopt, so a mixed bundle with an empty
    // facility name would fail here.
    EXPECT_EQ(rows[i].facility, want[i].facility);
    EXPECT_EQ(rows[i].pieces, want[i].pieces);
    EXPECT_EQ(rows[i].sequence, want[i].sequence);
    EXPECT_EQ(rows[i].tray, want[i].tray);
  }
}

// Checks single lookups first and then sweeps all three-digit prefixes, which catches table
// entries that were lost or added by accident.
TEST(AdcTable, LooksUpPrefixes) {
  // `zip` may be a full ZIP or just a prefix. A known prefix gives the code of its centre, not its
  // own digits: 19601 gives 190, and 15000 and 15213 both give 150. An unknown one falls back to
  // its own first three characters, so 24601 gives 246, and a shorter input such as "15" comes
  // back whole.
  struct Case {
    const char* zip;
    const char* code;
    const char* label;
  } cases[] = {
      {"15213", "150", "PITTSBURGH PA"},   {"21401", "210", "BALTIMORE MD"},  {"24701", "250", "CHARLESTON WV"},
      {"02101", "020", "BOSTON MA"},       {"19601", "190", "PHILADELPHIA PA"}, {"20001", "200", "WASHINGTON DC DC"},
      {"15000", "150", "PITTSBURGH PA"},   {"028", "028", "UNKNOWN AADC"},   {"24601", "246", "UNKNOWN AADC"},
      {"99950", "999", "UNKNOWN AADC"},    {"15", "15", "UNKNOWN AADC"},     {"07001", "070", "NEWARK NJ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adc_for_zip3(c.zip), c.code) << c.zip;
    EXPECT_EQ(adc_label_for_zip3(c.zip), c.label) << c.zip;
  }
  int known = 0;
  std::set<std::string> centres;
  // Zero padding matters for the low prefixes: 20 has to be looked up as "020", the form in which
  // ZIP codes start.
  for (int p = 0; p < 1000; ++p) {
    auto prefix = fmt::format("{:03}", p);
    // Unknown prefixes return themselves as the code, so without this skip each of them would
    // count as a centre of its own.
    if (adc_label_for_zip3(prefix) == "UNKNOWN AADC") continue;
    ++known;
    // Prefixes served by one centre share its code and collapse to one entry in the set.
    centres.insert(adc_for_zip3(prefix));
  }
  // These totals pin the table's size. A prefix added to an existing centre changes only the first
  // number; a new centre changes both.
  EXPECT_EQ(known, 406);
  EXPECT_EQ(centres.size(), 39u);
}

// Pieces fall through the levels, and ten are needed at each level before the mixed one. 19103
// (12) and 19104 (10) fill 5-digit bundles; 19105 and 19106 have 4 + 7 = 11 together in prefix
// 191; the 2 + 1 pieces left over are mixed. The 22 pieces already placed do not count again for
// prefix 191.
TEST(PresortEngine, WorkedExampleGivesTheSpecifiedBundlesAndOrder) {
  std::vector<PresortAddress> in;
  add(in, "19103", 12);
  add(in, "19104", 10);
  add(in, "19105", 4);
  add(in, "19106", 7);
  add(in, "19601", 2);
  add(in, "99950", 1);
  auto r = PresortEngine::run(in, {});
  expect_bundles(r.bundles, {
                                {"5D-19103-1", "five-digit", "19103", "PHILADELPHIA PA", 12, 1, "5-DIGIT 19103"},
                                {"5D-19104-2", "five-digit", "19104", "PHILADELPHIA PA", 10, 2, "5-DIGIT 19104"},
                                {"3D-191-3", "three-digit", "191", "PHILADELPHIA PA", 11, 3, "3-DIGIT 191"},
                                {"MIXED-4", "mixed-aadc", "MXD", std::nullopt, 3, 4, "MIXED AADC"},
                            });
  // 12 + 10 + 4 + 7 + 2 + 1 = 36. The ASSERT also keeps the loop below within the two expected
  // lists, which have 36 entries each.
  ASSERT_EQ(r.addresses.size(), 36u);
  EXPECT_TRUE(r.excluded.empty());
  // Mailing order: bundle by bundle, each bundle's pieces in input order with places from 1.
  std::vector<std::string> expected_ids;
  for (int i = 1; i <= 12; ++i) expected_ids.push_back(fmt::format("19103-{}", i));
  for (int i = 1; i <= 10; ++i) expected_ids.push_back(fmt::format("19104-{}", i));
  for (int i = 1; i <= 4; ++i) expected_ids.push_back(fmt::format("19105-{}", i));
  for (int i = 1; i <= 7; ++i) expected_ids.push_back(fmt::format("19106-{}", i));
  for (auto id : {"19601-1", "19601-2", "99950-1"}) expected_ids.push_back(id);
  std::vector<std::uint32_t> expected_places;
  // Sizes of the four bundles in mailing order. The places run on across ZIPs inside a bundle:
  // 19106-1 follows the four pieces of 19105 and gets place 5.
  for (int n : {12, 10, 11, 3})
    for (int i = 1; i <= n; ++i) expected_places.push_back(static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < r.addresses.size(); ++i) {
    EXPECT_EQ(r.addresses[i].claimed_lead_id, expected_ids[i]) << i;
    EXPECT_EQ(r.addresses[i].bundle_sequence, expected_places[i]) << i;
  }
  EXPECT_EQ(r.addresses[0].bundle_id, "5D-19103-1");
  // Index 22 is the first piece after the 12 + 10 pieces of the 5-digit bundles, and index 35
  // below is the last piece of all.
  EXPECT_EQ(r.addresses[22].bundle_id, "3D-191-3");
  EXPECT_EQ(r.addresses[22].presort_level, PresortLevel::ThreeDigit);
  EXPECT_EQ(r.addresses[35].bundle_id, "MIXED-4");

  auto s = summarize_presort(r.addresses, r.bundles, r.excluded);
  EXPECT_EQ(s.total_pieces, 36u);
  // The summary counts pieces under display names such as "5-Digit", which differ from the level's
  // JSON text "five-digit".
  EXPECT_EQ(s.by_level, (std::map<std::string, std::uint32_t>{{"5-Digit", 22}, {"3-Digit", 11}, {"Mixed AADC", 3}}));
  EXPECT_EQ(s.five_digit_bundles, 2u);
  EXPECT_EQ(s.three_digit_bundles, 1u);
  EXPECT_EQ(s.aadc_bundles, 0u);
  EXPECT_EQ(s.mixed_bundles, 1u);
  // The map sorts its keys, so "3-Digit" is written before "5-Digit". The savings figure is the
  // average over the pieces with 35, 25 and 5 percent for the levels present: (22 * 35 + 11 * 25 +
  // 3 * 5) / 36 = 1060 / 36, or about 29.44.
  EXPECT_EQ(codec::dump(records::encode(s)),
            R"({"total_pieces":36,"by_level":{"3-Digit":11,"5-Digit":22,"Mixed AADC":3},"five_digit_bundles":2,)"
            R"("three_digit_bundles":1,"aadc_bundles":0,"mixed_bundles":1,"excluded_pieces":0,)"
            R"("estimated_savings_percent":29.444445,"exclusion_reasons":[]})");
}

TEST(PresortEngine, AadcLevelNeedsTenPiecesPerCentre) {
  // One piece in each prefix 247..256 (all served by CHARLESTON WV): an AADC bundle of 10.
  std::vector<PresortAddress> charleston;
  // Ten different prefixes with one piece each, so neither the 5-digit nor the 3-digit level can
  // take any of them.
  for (int p = 247; p <= 256; ++p) add(charleston, fmt::format("{}01", p), 1);
  auto r = PresortEngine::run(charleston, {});
  // The id and the prefix field carry the centre's code 250, although the pieces come from ten
  // prefixes.
  expect_bundles(r.bundles, {{"AADC-250-1", "aadc", "250", "CHARLESTON WV", 10, 1, "AADC CHARLESTON WV"}});
  auto s = summarize_presort(r.addresses, r.bundles, r.excluded);
  EXPECT_EQ(s.by_level, (std::map<std::string, std::uint32_t>{{"AADC", 10}}));
  // Single-precision sums as stored files carry them.
  EXPECT_EQ(codec::dump(records::single_precision(s.estimated_savings_percent)), "14.999999");

  // Nine of them: below the minimum, all go to the mixed bundle.
  std::vector<PresortAddress> nine(charleston.begin(), charleston.begin() + 9);
  r = PresortEngine::run(nine, {});
  // The sequence number belongs to the run and not to the level, so the mixed bundle gets 1 when
  // it is the only one.
  expect_bundles(r.bundles, {{"MIXED-1", "mixed-aadc", "MXD", std::nullopt, 9, 1, "MIXED AADC"}});
  s = summarize_presort(r.addresses, r.bundles, r.excluded);
  EXPECT_EQ(codec::dump(records::encode(s)),
            R"({"total_pieces":9,"by_level":{"Mixed AADC":9},"five_digit_bundles":0,"three_digit_bundles":0,)"
            R"("aadc_bundles":0,"mixed_bundles":1,"excluded_pieces":0,"estimated_savings_percent":5.0000005,)"
            R"("exclusion_reasons":[]})");
}

// Every level appears once or more in this run, which shows that the sequence number goes on from
// level to level instead of restarting.
TEST(PresortEngine, MixedRunNumbersAllLevelsWithoutGaps) {
  std::vector<PresortAddress> in;
  add(in, "99950", 10);  // a 5-digit bundle in a prefix without a centre
  add(in, "15213", 250);  // no upper size
  add(in, "19103", 9);   // nine: on to the 3-digit level ...
  add(in, "19104", 1);   // ... where prefix 191 reaches ten
  add(in, "16501", 6);   // AADC 163 (prefixes 163-168) reaches ten with 16601
  add(in, "16601", 4);
  add(in, "02801", 1);   // unknown centre: mixed
  // The ten pieces of prefix 191 have the same centre, but they are already in the 3-digit bundle,
  // so just these 3 are left to count.
  add(in, "19601", 3);   // PHILADELPHIA centre, too few: mixed
  // Input order differs from mailing order.
  std::rotate(in.begin(), in.begin() + 10, in.end());
  auto r = PresortEngine::run(in, {});
  // After the rotation the 99950 pieces stand last in the input, yet they are mailed second
  // because 5-digit bundles go before the other levels. The mixed bundle holds 1 + 3 = 4 pieces.
  expect_bundles(r.bundles, {
                                {"5D-15213-1", "five-digit", "15213", "PITTSBURGH PA", 250, 1, "5-DIGIT 15213"},
                                {"5D-99950-2", "five-digit", "99950", "UNKNOWN AADC", 10, 2, "5-DIGIT 99950"},
                                {"3D-191-3", "three-digit", "191", "PHILADELPHIA PA", 10, 3, "3-DIGIT 191"},
                                {"AADC-163-4", "aadc", "163", "JOHNSTOWN PA", 10, 4, "AADC JOHNSTOWN PA"},
                                {"MIXED-5", "mixed-aadc", "MXD", std::nullopt, 4, 5, "MIXED AADC"},
                            });
  ASSERT_EQ(r.addresses.size(), 284u);
  EXPECT_EQ(r.addresses[0].bundle_id, "5D-15213-1");
  // A bundle has no upper size, so the place runs up to 250 at index 249 and the next bundle
  // starts at index 250.
  EXPECT_EQ(r.addresses[249].bundle_sequence, 250u);
  EXPECT_EQ(r.addresses[250].claimed_lead_id, "99950-1");
  // Starts at 1 because each piece is compared with the one before it; equal ranks are allowed
  // inside a level.
  for (std::size_t i = 1; i < r.addresses.size(); ++i)
    EXPECT_LE(level_rank(r.addresses[i - 1].presort_level), level_rank(r.addresses[i].presort_level));
  auto s = summarize_presort(r.addresses, r.bundles, r.excluded);
  EXPECT_EQ(s.by_level, (std::map<std::string, std::uint32_t>{
                            {"5-Digit", 260}, {"3-Digit", 10}, {"AADC", 10}, {"Mixed AADC", 4}}));
}

TEST(PresortEngine, NoMixedBundleWhenEverythingIsPlaced) {
  std::vector<PresortAddress> in;
  add(in, "19103", 10);
  auto r = PresortEngine::run(in, {});
  expect_bundles(r.bundles, {{"5D-19103-1", "five-digit", "19103", "PHILADELPHIA PA", 10, 1, "5-DIGIT 19103"}});
  // Every piece is at 35 percent, but the single-precision sum lands just below it. The digits are
  // compared as text, so a different order or width of the arithmetic can break this check.
  EXPECT_EQ(codec::dump(records::single_precision(summarize_presort(r.addresses, r.bundles, r.excluded)
                                                      .estimated_savings_percent)),
            "34.999996");

  // Empty input must give empty lists and a savings value of 0.0, not the result of a division by
  // zero pieces. Levels without pieces have no key in by_level.
  r = PresortEngine::run({}, {});
  EXPECT_TRUE(r.addresses.empty() && r.bundles.empty() && r.excluded.empty());
  EXPECT_EQ(codec::dump(records::encode(summarize_presort(r.addresses, r.bundles, r.excluded))),
            R"({"total_pieces":0,"by_level":{},"five_digit_bundles":0,"three_digit_bundles":0,"aadc_bundles":0,)"
            R"("mixed_bundles":0,"excluded_pieces":0,"estimated_savings_percent":0.0,"exclusion_reasons":[]})");
}

TEST(PresortEngine, ExclusionsKeepInputOrderAndTheirReason) {
  // The two flags give the expected outcome with exclude_non_deliverable off and on. Only an
  // undeliverable piece with a good ZIP depends on the option. If the ZIP is bad as well, the
  // piece is excluded either way, and the delivery reason wins over the ZIP reason. A good ZIP is
  // exactly five ASCII digits, without spaces or a ZIP+4 suffix.
  struct Case {
    std::string zip;
    bool deliverable;
    bool excluded_when_off, excluded_when_on;
    const char* reason;
  } cases[] = {
      {"19103-1234", true, true, true, "Invalid ZIP code"},
      {"1910", true, true, true, "Invalid ZIP code"},
      {" 19103", true, true, true, "Invalid ZIP code"},
      {"1910\xd9\xa3", true, true, true, "Invalid ZIP code"},  // Arabic-Indic digit three
      {"", true, true, true, "Invalid ZIP code"},
      {"19103", false, false, true, "Address not deliverable (CASS validation failed)"},
      {"1910", false, true, true, "Address not deliverable (CASS validation failed)"},
      {"19103", true, false, false, ""},
  };
  for (bool exclude : {false, true}) {
    std::vector<PresortAddress> in;
    for (const auto& c : cases) add(in, c.zip, 1, c.deliverable);
    // Some ZIPs occur twice in the table, and add() would give those pieces equal ids; the row
    // index makes each piece traceable to its case.
    for (std::size_t i = 0; i < in.size(); ++i) in[i].claimed_lead_id = std::to_string(i);
    auto r = PresortEngine::run(in, {.marketing = false, .exclude_non_deliverable = exclude});
    std::vector<std::pair<std::string, std::string>> want;
    // Built in table order, which is input order, so the comparison below checks the order of the
    // exclusions too. It yields 6 entries with the option off and 7 with it on.
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (exclude ? cases[i].excluded_when_on : cases[i].excluded_when_off)
        want.emplace_back(std::to_string(i), cases[i].reason);
    ASSERT_EQ(r.excluded.size(), want.size()) << exclude;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r.excluded[i].claimed_lead_id, want[i].first);
      EXPECT_EQ(r.excluded[i].reason, want[i].second);
    }
    // No piece may be lost or appear on both sides: with the option off 2 are kept and 6 excluded,
    // with it on 1 and 7.
    EXPECT_EQ(r.addresses.size() + r.excluded.size(), in.size());
    auto s = summarize_presort(r.addresses, r.bundles, r.excluded);
    EXPECT_EQ(s.excluded_pieces, want.size());
    EXPECT_EQ(codec::dump(records::encode(s.exclusion_reasons.front())),
              R"({"claimed_lead_id":"0","reason":"Invalid ZIP code"})");
  }
}

// With both flags left out, this asks for First-Class counts that keep undeliverable pieces.
PresortStatistics stats(const std::vector<PresortAddress>& in, bool marketing = false, bool exclude = false) {
  return compute_presort_statistics(in, {.marketing = marketing, .exclude_non_deliverable = exclude});
}

TEST(PresortPreview, CountsAndWarnings) {
  // `json` is the whole encoded result, so a case pins field order, number format and the order of
  // the warnings together.
  struct Case {
    const char* name;
    std::vector<PresortAddress> in;
    bool marketing, exclude;
    std::string json;
  };
  std::vector<Case> cases;
  {
    std::vector<PresortAddress> in;
    add(in, "19103", 30);
    cases.push_back({"30 in one ZIP", in, false, false,
                     R"({"total_pieces":30,"five_digit_count":30,"three_digit_count":0,"aadc_count":0,"mixed_count":0,)"
                     R"("excluded_count":0,"estimated_savings_percent":35.0,"meets_minimum":false,)"
                     R"("warnings":["Only 30 pieces - need 500 for First-Class presort discount"]})"});
  }
  {
    std::vector<PresortAddress> in;
    // Twelve ZIPs from 19110 to 19121 with one piece each: none reaches ten, but prefix 191 does
    // with 12.
    for (int z = 10; z < 22; ++z) add(in, fmt::format("191{}", z), 1);
    cases.push_back({"12 ZIPs one prefix", in, true, false,
                     R"({"total_pieces":12,"five_digit_count":0,"three_digit_count":12,"aadc_count":0,"mixed_count":0,)"
                     R"("excluded_count":0,"estimated_savings_percent":25.0,"meets_minimum":false,)"
                     R"("warnings":["Only 12 pieces - need 200 for Marketing Mail presort discount",)"
                     R"("No 5-digit bundles possible - addresses too spread out"]})"});
  }
  {
    std::vector<PresortAddress> in;
    // Of these 21 pieces, prefixes 247 to 256 give one centre its ten. The other 11 come from
    // prefixes whose centres stay below ten, so they are mixed.
    for (int p = 247; p <= 267; ++p) add(in, fmt::format("{}01", p), 1);
    auto s = stats(in);
    EXPECT_EQ(s.aadc_count, 10u);
    EXPECT_EQ(s.mixed_count, 11u);
  }
  {
    std::vector<PresortAddress> in;
    // Twenty-five pieces would be enough by number alone, but each has its own prefix and no
    // centre gathers ten of them.
    for (int p = 500; p < 525; ++p) add(in, fmt::format("{}01", p), 1);
    auto s = stats(in);
    EXPECT_EQ(s.aadc_count, 0u);
    EXPECT_EQ(s.mixed_count, 25u);
  }
  {
    std::vector<PresortAddress> in;
    add(in, "19103", 200);
    add(in, "1910", 2);
    add(in, "19104", 3, false);
    // 2 bad ZIPs and 3 undeliverable pieces make the 5 exclusions. The total and the minimum use
    // only the pieces kept, here exactly the 200 needed.
    cases.push_back({"excluded with minimum met", in, true, true,
                     R"({"total_pieces":200,"five_digit_count":200,"three_digit_count":0,"aadc_count":0,"mixed_count":0,)"
                     R"("excluded_count":5,"estimated_savings_percent":35.0,"meets_minimum":true,)"
                     R"j("warnings":["5 addresses excluded (non-deliverable or invalid ZIP)"]})j"});
    auto kept = stats(in, true, false);  // undeliverable pieces with good ZIPs count
    EXPECT_EQ(kept.total_pieces, 203u);
    EXPECT_EQ(kept.excluded_count, 2u);
  }
  // Without pieces only the minimum warning appears; the one about missing 5-digit bundles stays
  // away although that count is 0.
  cases.push_back({"nothing", {}, false, false,
                   R"({"total_pieces":0,"five_digit_count":0,"three_digit_count":0,"aadc_count":0,"mixed_count":0,)"
                   R"("excluded_count":0,"estimated_savings_percent":0.0,"meets_minimum":false,)"
                   R"("warnings":["Only 0 pieces - need 500 for First-Class presort discount"]})"});
  for (const auto& c : cases)
    EXPECT_EQ(codec::dump(records::encode(stats(c.in, c.marketing, c.exclude))), c.json) << c.name;

  // The minimum is reached exactly at 500 / 200 pieces.
  for (auto [marketing, minimum] : {std::pair{false, 500}, std::pair{true, 200}}) {
    std::vector<PresortAddress> in;
    add(in, "19103", minimum - 1);
    EXPECT_FALSE(stats(in, marketing).meets_minimum);
    // This piece repeats the id "19103-1", which does not matter here because the preview counts
    // pieces, not distinct ids.
    add(in, "19103", 1);
    EXPECT_TRUE(stats(in, marketing).meets_minimum);
    // All pieces share one ZIP, so the warning about missing 5-digit bundles cannot appear either.
    EXPECT_TRUE(stats(in, marketing).warnings.empty());
  }
}

TEST(PresortRecords, BundleJson) {
  PresortBundle b{"MIXED-4", PresortLevel::MixedAadc, "MXD", std::nullopt, 3, 4, "MIXED AADC"};
  // A missing facility is written as null; the key is not left out.
  EXPECT_EQ(codec::dump(records::encode(b)),
            R"({"id":"MIXED-4","level":"mixed-aadc","zip_prefix":"MXD","facility_name":null,"piece_count":3,)"
            R"("sequence":4,"tray_label":"MIXED AADC"})");
  // Only the exact lower-case word counts. Other case, a trailing blank or empty text is taken as
  // not marketing.
  EXPECT_TRUE(is_marketing("marketing"));
  for (auto other : {"Marketing", "marketing ", "first-class", ""}) EXPECT_FALSE(is_marketing(other)) << other;
}

}  // namespace
