// The JSON forms of the catalogue records: key order, nulls, and the contact fields that
// browsing clears.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "codec/json.h"
#include "records/leads.h"

namespace {

// Collects the keys in the order the object iterates them. The lists they are compared with are
// not alphabetical, so a JSON type that sorted its keys would fail these tests.
std::vector<std::string> keys(const codec::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(LeadRecord, SixtyThreeKeysInOrderWithNullsAndEmptyTexts) {
  const std::vector<std::string> expected = {
      "id", "docket_number", "dnh", "case_caption", "case_type", "case_status", "filing_date", "county", "court_office",
      "otn", "complaint_number", "incident_number", "primary_participant", "dob", "docket_sheet_url", "court_summary_url",
      "defendant_id", "plaintiff_id", "court_id", "judge_id", "judge_name", "next_hearing_date", "next_hearing_time",
      "next_hearing_type", "primary_charge", "charge_count", "claim_amount", "arresting_agency", "township",
      "defendant_first_name", "defendant_last_name", "defendant_middle_name", "defendant_suffix", "defendant_phone",
      "defendant_email", "defendant_sex", "defendant_race", "defendant_city", "defendant_state", "defendant_zip",
      "defendant_street", "defendant_validated_street", "defendant_validated_city", "defendant_validated_state",
      "defendant_validated_zip", "defendant_validated_zip4", "defendant_address_validated",
      "defendant_address_deliverable", "defendant_address_deliverability_status", "defendant_docket_city",
      "defendant_docket_state", "defendant_docket_zip", "plaintiff_first_name", "plaintiff_last_name",
      "plaintiff_is_organization", "plaintiff_phone", "plaintiff_email", "defendant_attorney_name",
      "defendant_attorney_firm", "defendant_attorney_phone", "plaintiff_attorney_name", "plaintiff_attorney_firm",
      "plaintiff_attorney_phone"};
  // A default record with just the id set shows which fields are optional: docket_number, county
  // and court_office are plain texts and come out as "", while the other 59 keys besides id come
  // out as null and are still written.
  records::Lead lead;
  lead.id = 7;
  auto j = records::encode(lead);
  EXPECT_EQ(keys(j), expected);
  EXPECT_EQ(expected.size(), 63u);
  for (const auto& k : expected) {
    if (k == "id") EXPECT_EQ(j[k], 7);
    else if (k == "docket_number" || k == "county" || k == "court_office") EXPECT_EQ(j[k], "") << k;
    else EXPECT_TRUE(j[k].is_null()) << k;
  }
  // JSON has no form for NaN, so the amount has to turn into null for the output to stay readable
  // JSON.
  lead.claim_amount = std::nan("");
  EXPECT_NE(codec::dump(records::encode(lead)).find(R"("claim_amount":null)"), std::string::npos);
  // A whole amount keeps its ".0", which shows a reader that the field is a floating-point number.
  lead.claim_amount = 50000.0;
  lead.case_caption = "A \"B\"\n\x01 é";
  auto text = codec::dump(records::encode(lead));
  EXPECT_NE(text.find(R"("claim_amount":50000.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("case_caption":"A \"B\"\n\u0001 é")"), std::string::npos) << text;
}

TEST(LeadRecord, ClearingContactFieldsLeavesValidatedAndDocketAddresses) {
  records::Lead lead;
  // Twenty texts are filled in: the eight that clearing must empty and twelve that it must leave
  // alone. With "x" in all of them, a null in the output can come only from
  // clear_lead_contact_fields.
  std::optional<std::string>* all_texts[] = {
      &lead.defendant_phone, &lead.defendant_email, &lead.defendant_street, &lead.defendant_city,
      &lead.defendant_state, &lead.defendant_zip, &lead.plaintiff_phone, &lead.plaintiff_email,
      &lead.defendant_first_name, &lead.defendant_validated_street, &lead.defendant_validated_city,
      &lead.defendant_validated_state, &lead.defendant_validated_zip, &lead.defendant_validated_zip4,
      &lead.defendant_address_deliverability_status, &lead.defendant_docket_city, &lead.defendant_docket_state,
      &lead.defendant_docket_zip, &lead.defendant_attorney_phone, &lead.plaintiff_attorney_phone};
  for (auto* f : all_texts) *f = "x";
  lead.defendant_address_validated = true;
  lead.defendant_address_deliverable = true;
  records::clear_lead_contact_fields(lead);
  auto j = records::encode(lead);
  const std::set<std::string> cleared = {"defendant_phone", "defendant_email", "defendant_street", "defendant_city",
                                         "defendant_state", "defendant_zip",   "plaintiff_phone", "plaintiff_email"};
  // Checks the written JSON rather than the struct, so the test also covers that a cleared field
  // appears under its own key as null.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (cleared.count(it.key())) EXPECT_TRUE(it.value().is_null()) << it.key();
  }
  // These keys lie close to the cleared ones in name: the validated and docket addresses and the
  // attorneys' phones must survive although street, city and phone of the parties are gone.
  for (const char* kept : {"defendant_first_name", "defendant_validated_street", "defendant_validated_zip4",
                           "defendant_address_deliverability_status", "defendant_docket_city", "defendant_docket_zip",
                           "defendant_attorney_phone", "plaintiff_attorney_phone"})
    EXPECT_EQ(j[kept], "x") << kept;
  EXPECT_EQ(j["defendant_address_validated"], true);
  EXPECT_EQ(j["defendant_address_deliverable"], true);
}

TEST(CatalogueRecords, KeyOrderOfTheOtherRecords) {
  // Default records show both kinds of field at once: required texts are "", ids 0 and flags
  // false, while optional values are null. The whole text is compared, so the key order is fixed
  // too.
  EXPECT_EQ(codec::dump(records::encode(records::LeadCharge{})),
            R"({"id":0,"lead_id":0,"sequence_number":null,"statute":null,"grade":null,"description":"",)"
            R"("offense_date":null,"disposition":null,"disposition_date":null,"is_lead_charge":false,)"
            R"("severity_rank":null,"is_felony":false})");
  EXPECT_EQ(codec::dump(records::encode(records::CalendarEvent{})),
            R"({"id":0,"lead_id":0,"event_type":"","event_date":"","event_time":null,"location":null,)"
            R"("judge_name":null,"status":null})");
  EXPECT_EQ(codec::dump(records::encode(records::DocketEntry{})),
            R"({"id":0,"lead_id":0,"filed_date":"","entry_text":"","filer":null,"applies_to":null})");
  records::FilterOptions options;
  // A statute without a description keeps the key and writes null.
  options.statutes.push_back({"18 § 1", std::nullopt});
  // The courts are written in the order given. An encoder that sorted without regard to case would
  // put "a" before "B" and fail here.
  options.courts = {"B", "a"};
  EXPECT_EQ(codec::dump(records::encode(options)),
            R"({"counties":[],"case_types":[],"case_statuses":[],"charge_grades":[],)"
            R"("statutes":[{"full_code":"18 § 1","description":null}],"arresting_agencies":[],"townships":[],)"
            R"("courts":["B","a"]})");
  records::LeadsPage page;
  page.leads.resize(1);
  // 9000000000 is above 4294967295, the largest unsigned 32-bit value, so a total cut down to 32
  // bits anywhere on the way would change the written number.
  page.total = 9000000000;
  page.limit = 50;
  auto j = records::encode(page);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"leads", "total", "limit", "offset"}));
  EXPECT_EQ(j["leads"].size(), 1u);
  EXPECT_EQ(codec::dump(j["total"]), "9000000000");
}

}  // namespace
