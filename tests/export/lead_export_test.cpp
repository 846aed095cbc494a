// The pure pieces of the lead export: the court text of the exports, the webhook record of an
// exported lead, the defendant name used for the gender, the catalogue export's 20 columns and
// the file-name check of cloud exports.
#include <gtest/gtest.h>

#include "export/csv.h"
#include "export/file_name.h"
#include "export/lead_export.h"
#include "records/webhooks.h"

namespace {

using namespace exports;

// The judge's name is matched regardless of case, so "-CARVER" goes from the MDJ code along with
// its hyphen. With an empty judge, a "Judge ..." text and a trailing "- Carver, Ann" still go,
// which can leave an empty result, while "Municipal Court" has nothing to lose.
TEST(LeadExport, CourtTextDropsTheJudgeAndTitles) {
  struct Case {
    std::string_view office, judge, out;
  };
  const Case cases[] = {
      {"Court of Common Pleas - Carver", "Ann B. Carver", "Court of Common Pleas"},
      {"MDJ-05-2-01-CARVER", "Ann B. Carver", "MDJ-05-2-01"},
      {"MDJ-05-2-01", "Ann B. Carver", "MDJ-05-2-01"},
      {"District Court 12, Judge Carver", "Ann B. Carver", "District Court 12"},
      {"Judge Carver", "", ""},
      {"Magisterial District Court 05-2-01 - Carver, Ann", "", "Magisterial District Court 05-2-01"},
      {"Municipal Court", "", "Municipal Court"},
      // Pieces of the judge name split at hyphens and commas too; pieces under three bytes stay.
      {"Court 9 - Smith", "Carver-Smith", "Court 9"},
      {"Court 9 - Smith", "Smith,Carver", "Court 9"},
      {"Court 5 Jo", "Jo Ann", "Court 5 Jo"},
      {"Court 5 B.", "Ann B. Carver", "Court 5 B."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_judge_name(c.office, c.judge), c.out) << c.office;
}

// The first name stays unset, so callers can tell a missing one from an empty one. The office ends
// in the judge's surname, so a record or row built from this lead also shows the court text being
// shortened.
records::Lead sample_lead() {
  records::Lead l;
  l.id = 7;
  l.docket_number = "CP-1";
  l.county = "Erie";
  l.court_office = "Court of Common Pleas - Carver";
  l.judge_name = "Ann Carver";
  l.defendant_last_name = "Doe";
  l.defendant_street = "1 Main St";
  l.defendant_phone = "555";
  l.defendant_zip = "16501-1234";
  l.claim_amount = 250.0;
  l.primary_charge = "Theft";
  return l;
}

TEST(LeadExport, RecordComposesNamesAndGatesContactData) {
  auto l = sample_lead();
  // With false as the second argument the street and zip read as null, although the sample lead
  // has both.
  auto plain = records::encode(build_export_lead_record(l, false));
  EXPECT_EQ(plain["court_office"], "Court of Common Pleas");
  EXPECT_EQ(plain["defendant_name"], "Doe");
  EXPECT_EQ(plain["defendant_street"], nullptr);
  EXPECT_EQ(plain["defendant_zip"], nullptr);
  EXPECT_EQ(plain["plaintiff_name"], nullptr);
  // The dumped text is compared because a numeric comparison would accept 250 as well as 250.0.
  EXPECT_EQ(codec::dump(plain["claim_amount"]), "250.0");
  EXPECT_FALSE(plain.contains("custom_fields"));

  // An empty first name counts as present: it is joined to "Doe" with a space, where the unset one
  // above gave plain "Doe".
  l.defendant_first_name = "";
  auto record = build_export_lead_record(l, true);
  // Names and values pair up by position. "A" comes twice, so its later value 3 replaces 1 and the
  // key appears once.
  set_custom_fields(record, {"A", "B", "A"}, {"1", "2", "3"});
  auto enriched = records::encode(record);
  EXPECT_EQ(enriched["defendant_name"], " Doe");  // not trimmed
  EXPECT_EQ(enriched["defendant_street"], "1 Main St");
  EXPECT_EQ(enriched["defendant_zip"], "16501-1234");
  EXPECT_EQ(codec::dump(enriched["custom_fields"]), R"({"A":"3","B":"2"})");
  // The key order is part of the record: sorted keys would put "court_office" ahead of "id".
  auto keys = std::vector<std::string>();
  for (auto it = enriched.begin(); it != enriched.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[7], "court_office");
  EXPECT_EQ(keys.back(), "custom_fields");
}

TEST(LeadExport, GenderNameIsTheFirstNameElseTheLastNamesFirstWord) {
  records::Lead l;
  EXPECT_EQ(first_name_for_gender(l), std::nullopt);
  l.defendant_last_name = "  GARCIA LOPEZ ";
  EXPECT_EQ(first_name_for_gender(l), "GARCIA");
  // A first name of blanks alone counts as missing, so the last name still answers.
  l.defendant_first_name = " \t";
  EXPECT_EQ(first_name_for_gender(l), "GARCIA");
  l.defendant_first_name = " Ana ";
  EXPECT_EQ(first_name_for_gender(l), "Ana");
  // Without this reset "Ana" would answer before the last name is looked at.
  l = {};
  // U+3000 is a blank outside ASCII, so trimming has to know Unicode spaces to find nothing here.
  l.defendant_last_name = "\u3000";
  EXPECT_EQ(first_name_for_gender(l), std::nullopt);
}

TEST(LeadExport, CatalogueRowHasTwentyCells) {
  auto l = sample_lead();
  // Custom names are trimmed, and one holding a comma is quoted so that it stays a single cell.
  const auto header = lead_export_header({" Fee ", "a,b"});
  EXPECT_TRUE(header.ends_with("Claim Amount,Docket Sheet URL,Fee,\"a,b\"")) << header;
  EXPECT_EQ(lead_export_header({}).find(",Fee"), std::string::npos);
  // The county is cell 6, the charge 17 and the amount 19. Cells 9 to 16 stay empty even though
  // the lead has a street, phone and zip.
  EXPECT_EQ(lead_export_row(l, std::nullopt, {}), "CP-1,,,,,Erie,Court of Common Pleas,Doe,,,,,,,,,Theft,,250,");
  // The gender fills cell 16, and the custom values follow the empty cell 20 as cells 21 and 22;
  // an empty value still takes its cell.
  EXPECT_EQ(lead_export_row(l, "F", {"x y", ""}), "CP-1,,,,,Erie,Court of Common Pleas,Doe,,,,,,,,F,Theft,,250,,x y,");
}

TEST(LeadExport, FileNameCheck) {
  struct Case {
    std::string in, out;  // out: the accepted name, or "!" and the refusal
  };
  // The overlong name with a slash gets the separator message, so that check comes before the
  // length check. The NUL row passes its length of 3, since the constructor would otherwise stop
  // at the NUL.
  const Case cases[] = {
      {"   ", "!Filename cannot be empty"},
      {"report..csv", "!Filename cannot contain path separators"},
      {"..x.csv", "!Filename cannot contain path separators"},
      {"a/" + std::string(300, 'x'), "!Filename cannot contain path separators"},
      {"a\\b", "!Filename cannot contain path separators"},
      {std::string("a\0b", 3), "!Filename cannot contain null bytes"},
      {std::string(256, 'x'), "!Filename too long (max 255 characters)"},
      {std::string(255, 'x'), std::string(255, 'x')},
      {" \u00a0 e.csv \t", "e.csv"},
      {".", "."},
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    auto r = validate_export_filename(c.in);
    if (c.out.starts_with("!")) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().kind, core::StorageError::Kind::InvalidPath);
      EXPECT_EQ(r.error().detail, c.out.substr(1)) << c.in;
    } else {
      // No row expects "?", so an unexpected refusal shows up as a mismatch.
      EXPECT_EQ(r.value_or("?"), c.out);
    }
  }
  // These 200 characters take 400 bytes in UTF-8, so the limit of 255 counts characters, not
  // bytes.
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "é";
  EXPECT_TRUE(validate_export_filename(two_byte));
}

}  // namespace
