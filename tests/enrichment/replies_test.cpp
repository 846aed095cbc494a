// The web-function replies as read (both shapes, strictness) and the records written back.
#include <gtest/gtest.h>

#include "codec/json.h"
#include "records/enrichment.h"

namespace {

using records::EnrichmentApiResponse;
using records::EnrichmentResponse;
using records::ValidationApiResponse;
using records::ValidationResponse;

// A row with a status expects the decode to succeed, and its error text is then not read. A row
// with a null status expects failure, and error must appear somewhere in the message. An empty
// error accepts whatever message comes, because find("") gives 0 on a string of any length.
struct Case {
  const char* text;
  const char* status;  // mapped status, or nullptr when the decode must fail
  const char* error;   // a part of the decode error
};

TEST(EnrichmentReply, ReadsBothShapesAndRefusesWhatDoesNotFit) {
  // The two shapes treat a missing status differently. A flat object without one, such as {}, maps
  // to "error", while a body object without one fails the decode. A null body counts as no body,
  // so the flat members are used. Key names are case-sensitive: "Status" is passed over like an
  // unknown key and the result is again "error".
  const Case cases[] = {
      {R"({"statusCode":200,"body":{"status":"success","street":"1 A St"},"message":"top"})", "success", ""},
      {R"({"status":"success"})", "success", ""},
      {"{}", "error", ""},
      {R"({"body":null,"status":"success"})", "success", ""},
      {R"({"status":null})", "error", ""},
      {R"({"Status":"success"})", "error", ""},
      {R"({"status":""})", "", ""},
      {R"({"status":"success","extra":{"deep":[1,{"x":null}]}})", "success", ""},
      {"{\"status\":\"Success\"}  \n", "Success", ""},
      {R"({"statusCode":-1})", "error", ""},
      {R"({"body":{"message":"no status"}})", nullptr, "missing field `status`"},
      {R"({"zip":16501})", nullptr, "invalid type"},
      {R"({"statusCode":"200"})", nullptr, "invalid type"},
      {R"({"statusCode":200.0})", nullptr, ""},
      {R"({"statusCode":3000000000})", nullptr, ""},
      {R"({"status":"a","status":"b"})", nullptr, "duplicate field `status`"},
      {R"({"status":"success"} x)", nullptr, "trailing characters"},
      {"", nullptr, "EOF while parsing a value"},
      {"[]", nullptr, ""},
      {"\"text\"", nullptr, "expected struct EnrichmentApiResponse"},
  };
  for (const auto& c : cases) {
    auto r = EnrichmentApiResponse::from_str(c.text);
    if (!c.status) {
      EXPECT_FALSE(r.has_value()) << c.text;
      // The error is read only when the decode really failed. A row that decodes by surprise is
      // already reported above, and the loop goes on to the next row.
      if (!r) {
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
      }
      continue;
    }
    // A fatal assertion is needed because the next step dereferences r. It ends the test, so later
    // rows are not run after a failure here.
    ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error();
    EXPECT_EQ(EnrichmentResponse::from_api(std::move(*r)).status, c.status) << c.text;
  }
}

TEST(EnrichmentReply, EnvelopeIsTakenWholeAndFlatMembersCarryOver) {
  auto envelope = EnrichmentResponse::from_api(
      *EnrichmentApiResponse::from_str(R"({"body":{"status":"success","street":"1 A St"},"message":"top"})"));
  EXPECT_EQ(envelope.street, "1 A St");
  // The top-level message "top" does not fill the gap in the body. Once a body is there, the outer
  // members are not merged into it.
  EXPECT_FALSE(envelope.message.has_value());
  auto flat = EnrichmentResponse::from_api(
      *EnrichmentApiResponse::from_str(R"({"status":"nomatch","message":"nobody","phone":"555"})"));
  EXPECT_EQ(flat.message, "nobody");
  EXPECT_EQ(flat.phone, "555");
}

TEST(ValidationReply, ReadsBothShapesAndRefusesWhatDoesNotFit) {
  // The status rules match the enrichment reply: flat without a status gives "error", a body
  // without one fails. Types are not converted either, so "AA" is refused where a list is due and
  // "true" where a boolean is due.
  const Case cases[] = {
      {R"({"body":{"status":"deliverable_needs_unit","dpv_footnotes":["AA","N1"],"cached":true}})",
       "deliverable_needs_unit", ""},
      {R"({"message":"nothing"})", "error", ""},
      {R"({"status":"deliverable","dpv_footnotes":[]})", "deliverable", ""},
      {R"({"body":{"validated_street":"1 A"}})", nullptr, "missing field `status`"},
      {R"({"dpv_footnotes":"AA"})", nullptr, "invalid type"},
      {R"({"cached":"true"})", nullptr, "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = ValidationApiResponse::from_str(c.text);
    if (!c.status) {
      EXPECT_FALSE(r.has_value()) << c.text;
      if (!r) {
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error();
    EXPECT_EQ(ValidationResponse::from_api(std::move(*r)).status, c.status) << c.text;
  }
}

TEST(EnrichmentRecords, WriteEveryKeyInOrder) {
  // Only message is set, so the expected text also pins the defaults: success is false while
  // enriched is true, and the unset fields are written as null instead of being left out.
  records::EnrichLeadResult lead;
  lead.message = "say \"hi\"\nÄ";
  // Comparing the dumped text, not parsed values, makes key order and escaping count. Quotes and
  // the newline are escaped, while Ä goes out as plain UTF-8.
  EXPECT_EQ(codec::dump(records::encode(lead)),
            R"({"success":false,"enriched":true,"street":null,"city":null,"state":null,"zip":null,"phone":null,)"
            "\"email\":null,\"message\":\"say \\\"hi\\\"\\nÄ\"}");
  EXPECT_EQ(codec::dump(records::encode(records::EnrichmentBatchResult{})),
            R"({"total":0,"successful":0,"failed":0,"results":[]})");
  EXPECT_EQ(codec::dump(records::encode(records::ValidationItemResult{"c1", true, false, "undeliverable", {}})),
            R"({"claimed_lead_id":"c1","success":true,"deliverable":false,"status":"undeliverable","message":null})");
  records::EnrichmentComplete done;
  // A whole number of seconds must keep its decimal part in the text, 3.0 and not 3.
  done.elapsed_secs = 3.0;
  EXPECT_EQ(codec::dump(records::encode(done)),
            R"({"total":0,"successful":0,"failed":0,"skipped":0,"retried":0,"elapsed_secs":3.0,"quota_consumed":0})");
  // The values 1 to 6 all differ, so two counters swapped in the record or in the encoder would
  // show up under the wrong key.
  EXPECT_EQ(codec::dump(records::encode(records::EnrichmentProgress{1, 2, 3, 4, 5, 6, true})),
            R"({"total":1,"completed":2,"successful":3,"failed":4,"skipped":5,"retried":6,"rate_limited":true})");
}

}  // namespace
