// The field map and the CSV cells of one exported lead: gating by enrichment and validation,
// charges, names, numbers, the court text, quoting, the header lines and the row cells.
#include <gtest/gtest.h>

#include "export/csv.h"
#include "export/data.h"

namespace {

using namespace exports;

// The spaces around the first name and the court office are deliberate, as is the zip with its
// extension, since the tests check how each is trimmed or cut. State and email are left out, and
// the enriched and validated flags are not set.
LeadExportInput sample_input() {
  LeadExportInput in;
  auto& l = in.lead;
  l.docket_number = "MJ-12101-CV-0000123-2024";
  l.case_caption = "Midland, LLC v. \"Tobin\" Ashgrove";
  l.case_type = "Civil Action";
  l.county = "Dauphin";
  l.court_office = "  Harrisburg District Court - Hon. Ada Marsh ";
  l.defendant_first_name = "Tobin ";
  l.defendant_last_name = "Ashgrove";
  l.defendant_street = "1 Main St";
  l.defendant_city = "Harrisburg";
  l.defendant_zip = "17101-1234";
  l.defendant_phone = "555-0100";
  l.defendant_docket_city = "Steelton";
  l.defendant_validated_street = "1 MAIN ST";
  l.defendant_validated_zip4 = "1234";
  l.plaintiff_last_name = "Midland Credit";
  l.claim_amount = 1250.5;
  l.plaintiff_attorney_name = "Ira Vance";
  in.judge_name = "Ada Marsh";
  // Both charges start with empty fields. The first is given only a description, so the tests see
  // a charge with no statute or grade.
  in.charge_list = std::vector<records::LeadCharge>(2);
  (*in.charge_list)[0].description = "Theft";
  (*in.charge_list)[1].description = "DUI";
  (*in.charge_list)[1].statute = "75 § 3802";
  (*in.charge_list)[1].grade = "M";
  return in;
}

TEST(FieldMap, HoldsFortySevenKeysWithGatedValues) {
  auto in = sample_input();
  auto map = build_lead_field_map(in);
  EXPECT_EQ(map.size(), 47u);
  // A rule may name a column by its CSV header, so each base header has to resolve to a key of the
  // map.
  for (auto header : kBaseColumns) EXPECT_TRUE(lookup_rule_field(map, header)) << header;

  // Neither enriched nor validated: contact and validated cells are empty, docket address kept.
  for (auto key : {"street", "city", "state", "zip", "phone", "email", "validated_street", "validated_zip4",
                   "address_deliverable"})
    EXPECT_EQ(map.at(key), "") << key;
  EXPECT_EQ(map.at("docket_city"), "Steelton");
  EXPECT_EQ(map.at("enriched"), "No");
  // The stored first name ends in a space and the join adds another, hence two.
  EXPECT_EQ(map.at("defendant_name"), "Tobin  Ashgrove");  // uncollapsed for rules
  EXPECT_EQ(map.at("plaintiff_name"), "Midland Credit");
  EXPECT_EQ(map.at("primary_charge"), "Theft");
  // The first charge has no statute and is skipped, so no stray separator is left in front of the
  // code.
  EXPECT_EQ(map.at("charge_codes"), "75 § 3802");
  EXPECT_EQ(map.at("all_charges"), "Theft; 75 § 3802 (M) - DUI");
  EXPECT_EQ(map.at("claim_amount"), "1250.5");
  EXPECT_EQ(map.at("court"), "Harrisburg District Court");
  EXPECT_EQ(map.at("court_office"), map.at("court"));
  EXPECT_EQ(map.at("judge_name"), "Ada Marsh");
  EXPECT_EQ(map.at("plaintiff_attorney_name"), "Ira Vance");

  in.enriched = in.validated = true;
  // The map holds finished texts and does not follow later changes to the input, so it is built
  // again after each change.
  map = build_lead_field_map(in);
  EXPECT_EQ(map.at("street"), "1 Main St");
  // The zip is cut at the hyphen, 17101-1234 to 17101. By the same rule "-17101" below has nothing
  // before the hyphen and gives an empty cell.
  EXPECT_EQ(map.at("zip"), "17101");
  EXPECT_EQ(map.at("validated_zip4"), "1234");
  EXPECT_EQ(map.at("address_deliverable"), "No");  // validated, deliverability absent
  in.lead.defendant_address_deliverable = true;
  in.lead.defendant_zip = "-17101";
  in.charge_list.reset();
  in.lead.claim_amount.reset();
  map = build_lead_field_map(in);
  EXPECT_EQ(map.at("address_deliverable"), "Yes");
  EXPECT_EQ(map.at("zip"), "");
  EXPECT_EQ(map.at("all_charges"), "");
  EXPECT_EQ(map.at("claim_amount"), "");

  // The lookup ignores case and outer spaces, and treats a single space or a hyphen like the
  // underscore of the key.
  for (auto name : {"Claim Amount", "  Claim Amount ", "claim-amount", "CLAIM_AMOUNT"})
    EXPECT_TRUE(lookup_rule_field(map, name)) << name;
  // Separators are neither added nor merged: a name without one does not match, nor does one with
  // two spaces.
  EXPECT_FALSE(lookup_rule_field(map, "ClaimAmount"));
  EXPECT_FALSE(lookup_rule_field(map, "Claim  Amount"));
}

TEST(FieldMap, NumbersAndChargeTexts) {
  // Whole numbers get no decimal part, and large ones are written out in full without an exponent.
  EXPECT_EQ(number_text(5000), "5000");
  EXPECT_EQ(number_text(0.1), "0.1");
  EXPECT_EQ(number_text(-2.25), "-2.25");
  EXPECT_EQ(number_text(1e21), "1000000000000000000000");

  LeadExportInput in;
  in.charge_list = std::vector<records::LeadCharge>(3);
  auto set = [&](std::size_t i, std::optional<std::string> statute, std::optional<std::string> grade,
                 std::string description) {
    (*in.charge_list)[i].statute = std::move(statute);
    (*in.charge_list)[i].grade = std::move(grade);
    (*in.charge_list)[i].description = std::move(description);
  };
  set(0, "18 § 3502", "F1", "Burglary");
  set(1, "18 § 3921", std::nullopt, "Theft");
  set(2, std::nullopt, "S", "Loitering");
  auto map = build_lead_field_map(in);
  // The text is the statute, then the grade in brackets, then " - " and the description. The third
  // charge has no statute, but the space before its grade stays, which makes two spaces after the
  // semicolon.
  EXPECT_EQ(map.at("all_charges"), "18 § 3502 (F1) - Burglary; 18 § 3921 - Theft;  (S) - Loitering");
  EXPECT_EQ(map.at("charge_codes"), "18 § 3502; 18 § 3921");
  in.lead.defendant_first_name = "Ada";
  // With only one name part there is no joining space.
  EXPECT_EQ(build_lead_field_map(in).at("defendant_name"), "Ada");
}

TEST(Csv, EscapeCollapsesWhiteSpaceAndQuotes) {
  struct Case {
    std::string_view in, out;
  };
  // Runs of white space, including line breaks, no-break spaces and wide Unicode spaces, become
  // one space, and the ends are trimmed. Quotes are put round a cell only for a comma or a quote,
  // so "line\r\nbreak" needs none once its break is a space.
  const Case cases[] = {
      {"plain", "plain"},
      {"  a \t\n b  ", "a b"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\r\nbreak", "line break"},
      {"\u00a0nbsp\u2003", "nbsp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape(c.in), c.out) << c.in;
}

TEST(Csv, CourtText) {
  struct Case {
    std::string_view office, judge, out;
  };
  // The judge is removed in several ways: by the given name, by the last name alone, or by a title
  // such as "Judge" or "hon." A title counts only as a whole word, so "Prejudged Court" stays. A
  // district code is cut after its last number, and its letter case is kept.
  const Case cases[] = {
      {" MDJ-12-1-01-Smith ", "", "MDJ-12-1-01"},
      {"mdj-12-1-01", "", "mdj-12-1-01"},
      {"Magisterial District 12-1-01 - Ada Marsh", "Ada Marsh", "Magisterial District 12-1-01"},
      {"Court 5 Marsh", "Ada Marsh", "Court 5"},
      {"Court 5 -- Marsh", " Ada Marsh ", "Court 5"},
      {"Court 5 - Judge Xavier", "", "Court 5"},
      {"Court 5, Honorable X", "", "Court 5"},
      {"Court 5 hon. X", "", "Court 5"},
      {"Prejudged Court", "", "Prejudged Court"},
      {"Court, Harrisburg - Smith, J", "", "Court, Harrisburg"},
      {"Court - Harrisburg, PA", "marsh", "Court"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_judge_name(c.office, c.judge), c.out) << c.office;
}

TEST(Csv, RowsFollowTheHeaders) {
  auto in = sample_input();
  // Rule columns follow the fixed ones in the order given. One that repeats a base header, such as
  // Court, is kept as a second column.
  const std::string header = export_csv_header({"Fee", "Court", "a,b"});
  EXPECT_TRUE(header.starts_with("Docket Number,Case Caption,Case Type,Case Status,Filing Date,County,Court,Judge,"));
  EXPECT_TRUE(header.ends_with("Plaintiff Attorney,Enriched,Validated,Fee,Court,\"a,b\""));

  const std::string row = export_csv_row(in, {});
  // 41 separators make 42 cells. A fixed column added or removed changes this count as well as the
  // expected row below.
  EXPECT_EQ(std::count(row.begin(), row.end(), ','), 41 + 1);  // one comma inside the quoted caption
  // The name has one space here, though the field map keeps two, because cells are collapsed when
  // they are written. The contact and validated cells are blank while both flags are unset.
  EXPECT_TRUE(row.starts_with("MJ-12101-CV-0000123-2024,\"Midland, LLC v. \"\"Tobin\"\" Ashgrove\",Civil Action,,,"
                              "Dauphin,Harrisburg District Court,Ada Marsh,Tobin Ashgrove,Tobin,,Ashgrove,,Steelton,,,"
                              ",,,,,,,,,,,,Midland Credit,,Theft,75 § 3802,Theft; 75 § 3802 (M) - DUI,,,,,1250.5,,"
                              "Ira Vance,No,No"))
      << row;
  EXPECT_TRUE(export_csv_row(in, {"$400.00", "x y"}).ends_with(",No,No,$400.00,x y"));

  // The barcode starts with a zero. Its cell is written as ="0123456789" so that a spreadsheet
  // takes it as text and keeps the zero. The absent routing code gives an empty cell, not a
  // missing one.
  PresortRowCells cells{"5-Digit", "B1", "1", "T 171", "0123456789", std::nullopt};
  // The flag adds the two IMB columns. Header and row must be given the same value, or the cells
  // shift against their headers.
  EXPECT_TRUE(presort_csv_header(true, {}).starts_with(
      "Presort_Level,Bundle_ID,Bundle_Sequence,Tray_Label,IMB_Barcode,IMB_Routing_Code,Docket Number,"));
  const std::string with = presort_csv_row(in, cells, true, {"r"});
  EXPECT_TRUE(with.starts_with("5-Digit,B1,1,T 171,=\"0123456789\",,MJ-12101")) << with;
  EXPECT_TRUE(with.ends_with(",No,No,r"));
  // Without the flag the IMB cells are dropped altogether, even though the barcode is set.
  const std::string without = presort_csv_row(in, cells, false, {});
  EXPECT_TRUE(without.starts_with("5-Digit,B1,1,T 171,MJ-12101")) << without;
  EXPECT_EQ(presort_csv_header(false, {"Fee"}),
            "Presort_Level,Bundle_ID,Bundle_Sequence,Tray_Label," + export_csv_header({"Fee"}));
}

}  // namespace
