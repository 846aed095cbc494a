// The delivery bodies byte for byte, the Webhook record, the request readers and the
// signature (RFC 4231 vectors and an independent HMAC).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/json.h"
#include "fixture.h"
#include "records/webhooks.h"
#include "webhooks/dispatch.h"

namespace {

using codec::dump;

// Comparing the dumped text rather than parsed trees also fixes key order, the absence of spaces
// and the escaping, none of which a comparison of parsed values would catch.
TEST(WebhookRecords, EnvelopeAndEventRecordsAreWrittenByteForByte) {
  // The repeated 42 and the negative id must come out as given and in the same order: the list is
  // neither sorted nor stripped of duplicates, while `count` is whatever the record says.
  records::LeadClaimedData claimed{{42, -7, 42}, {"D-1"}, 1, "u-1"};
  EXPECT_EQ(dump(records::webhook_payload("lead_claimed", "2025-03-04T05:06:07.123456700+00:00", "t-1",
                                          records::encode(claimed))),
            R"({"event":"lead_claimed","timestamp":"2025-03-04T05:06:07.123456700+00:00","tenant_id":"t-1",)"
            R"("data":{"lead_ids":[42,-7,42],"docket_numbers":["D-1"],"count":1,"user_id":"u-1"}})");

  // The newline and the quotes must be escaped, while é stays as its two raw UTF-8 bytes (c3 a9)
  // and the slash gets no backslash.
  records::SavedSearchData search{"s-9", "Line\nand \"quote\" é/", "u-2"};
  EXPECT_EQ(dump(records::encode(search)),
            "{\"search_id\":\"s-9\",\"name\":\"Line\\nand \\\"quote\\\" \xc3\xa9/\",\"user_id\":\"u-2\"}");

  // The test payload is flat: it has neither `tenant_id` nor `data`, just a message beside the
  // event and the timestamp.
  EXPECT_EQ(dump(records::test_webhook_payload("2025-03-04T05:06:07+00:00")),
            R"({"event":"test","timestamp":"2025-03-04T05:06:07+00:00","message":"This is a test webhook from Kestrelvane"})");
}

TEST(WebhookRecords, ExportRecordsWriteNullsAmountsAndCustomFieldsLast) {
  records::ExportLeadRecord plain;
  // This is 2^53 + 1, which a double cannot hold; an id that passed through floating point would
  // come out ending in 992.
  plain.id = 9007199254740993;
  plain.docket_number = "MJ-1";
  plain.county = "Erie";
  plain.court_office = "Judge X";
  plain.claim_amount = 1500.0;
  // Unset fields are still written, as null, so a receiver finds the same 28 keys for each lead;
  // `custom_fields` is the exception and its key is left out altogether when unset.
  auto bare = records::encode(plain);
  EXPECT_EQ(bare.size(), 28u);
  EXPECT_FALSE(bare.contains("custom_fields"));
  EXPECT_EQ(dump(bare),
            R"({"id":9007199254740993,"docket_number":"MJ-1","case_caption":null,"case_type":null,"case_status":null,)"
            R"("filing_date":null,"county":"Erie","court_office":"Judge X","next_hearing_date":null,)"
            R"("next_hearing_time":null,"next_hearing_type":null,"primary_charge":null,"claim_amount":1500.0,)"
            R"("defendant_name":null,"defendant_street":null,"defendant_city":null,"defendant_state":null,)"
            R"("defendant_zip":null,"defendant_phone":null,"defendant_email":null,"defendant_docket_city":null,)"
            R"("defendant_docket_state":null,"defendant_docket_zip":null,"plaintiff_name":null,)"
            R"("plaintiff_phone":null,"plaintiff_email":null,"docket_sheet_url":null,"court_summary_url":null})");

  // JSON has no spelling for NaN or infinity, so both must be written as null, just like an amount
  // that is absent.
  struct {
    std::optional<double> amount;
    std::string written;
  } amounts[] = {{1234.5, "1234.5"}, {0.1, "0.1"}, {std::nullopt, "null"},
                 {std::numeric_limits<double>::quiet_NaN(), "null"}, {INFINITY, "null"}};
  for (const auto& a : amounts) {
    plain.claim_amount = a.amount;
    EXPECT_EQ(dump(records::encode(plain)["claim_amount"]), a.written);
  }

  // Listed with Tier first, but the map sorts its keys, so Route is expected first in the text
  // below. The amount is still the infinity left by the loop above.
  plain.custom_fields = std::map<std::string, std::string>{{"Tier", "A"}, {"Route", "7"}};
  // The text is built in steps: constructed with the number of leads, one `add` per lead, then
  // `finish`, which closes the array and appends the count, the file path and the user.
  records::LeadExportedText exported(1);
  exported.add(plain);
  const std::string text = exported.finish(1, "/tmp/out.csv", "u-3").text;
  auto j = codec::Json::parse(text);
  const std::string suffix =
      R"("court_summary_url":null,"custom_fields":{"Route":"7","Tier":"A"}}],"count":1,"file_path":"/tmp/out.csv","user_id":"u-3"})";
  EXPECT_TRUE(text.starts_with(R"({"leads":[{"id":9007199254740993,)")) << text;
  EXPECT_TRUE(text.ends_with(suffix)) << text;
  EXPECT_EQ(j["leads"][0].size(), 29u);
  // The last member being `custom_fields` shows that the parsed object keeps the written order;
  // sorted by name, the lead would end in `primary_charge`.
  EXPECT_EQ(j["leads"][0].back(), (codec::Json{{"Route", "7"}, {"Tier", "A"}}));
}

TEST(WebhookRecords, LeadExportedTextIsTheEnvelopeTheRecordTreeWrites) {
  // Texts that need escaping; an invalid UTF-8 text gets one U+FFFD per bad sequence, as the
  // tree's writer gives it. 150 leads pass the point where the text reserves its room.
  const std::string odd = "q\"uo\\te \x01\x1f\t\n\r\x7f \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8 </x>";
  // Zero leads checks the empty array and one lead an array without separators.
  for (std::size_t n : {0, 1, 150}) {
    SCOPED_TRACE(n);
    records::LeadExportedText text(n);
    codec::Json tree = codec::Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      records::ExportLeadRecord lead;
      // Ids run from -3 upwards, so the larger run covers negative numbers, zero (at i = 3) and
      // positive ones.
      lead.id = static_cast<std::int64_t>(i) - 3;
      lead.docket_number = "D-" + std::string(i, 'x');
      lead.case_caption = odd;
      lead.county = i % 2 ? odd : "";
      lead.claim_amount = i * 0.5;
      // Four broken sequences: a byte that is never valid, a lead byte followed by "(", and a
      // three-byte and a four-byte character cut short. The literals are split because a letter
      // such as b after \xff would be read as part of the hex escape.
      if (i == 1) lead.defendant_name = "a\xff" "b\xc3(c\xe4\xb8" "d\xf0\x9f\x98";
      // The awkward text serves as a key too, since keys need the same escaping as values.
      if (i % 3 == 0) lead.custom_fields = std::map<std::string, std::string>{{odd, odd}, {"Tier", ""}};
      text.add(lead);
      tree.push_back(records::encode(lead));
    }
    // The keys are listed in the order `finish` writes them; another order here would break the
    // byte comparison.
    const codec::Json data = {{"leads", tree}, {"count", n}, {"file_path", odd}, {"user_id", "u-1"}};
    const auto ts = "2025-03-04T05:06:07.123456700+00:00";
    const std::string body = records::webhook_payload_text("lead_exported", ts, odd, text.finish(n, odd, "u-1"));
    EXPECT_EQ(body, dump(records::webhook_payload("lead_exported", ts, odd, data)));
    // The lead with the broken name is at i = 1, so only the run of 150 contains it.
    if (n > 1) {
      EXPECT_NE(body.find("\"defendant_name\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd(c\xef\xbf\xbd" "d\xef\xbf\xbd\""),
                std::string::npos);
    }
    // Equality alone would pass if both writers made the same malformed text, so the body must
    // also parse.
    EXPECT_TRUE(codec::parse(body)) << body;
  }
}

TEST(WebhookRecords, WebhookRecordWritesAllTenKeys) {
  // Initialised by position, so reordering the record's fields changes what this sets. The event
  // name "Odd" must be written as it stands.
  records::Webhook w{"w-1", "CRM", "https://x.test/h", std::nullopt, true, {"lead_claimed", "Odd"},
                     "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
  EXPECT_EQ(dump(records::encode(w)),
            R"({"id":"w-1","name":"CRM","url":"https://x.test/h","secret":null,"enabled":true,)"
            R"("events":["lead_claimed","Odd"],"created_at":"2025-01-01T00:00:00+00:00",)"
            R"("updated_at":"2025-01-01T00:00:00+00:00","last_triggered_at":null,"last_status":null})");
}

TEST(WebhookRecords, RequestReaders) {
  struct Case {
    const char* json;
    std::string error;  // empty: decodes
  } create_cases[] = {
      {R"({"name":"a","url":"not a url","events":[],"enabled":"ignored","extra":1})", ""},
      {R"({"name":"a","url":"u","secret":null,"events":["x","x"]})", ""},
      {R"(["a","u",null,["lead_claimed"]])", ""},
      {R"({"name":"a","url":"u"})", "missing field `events`"},
      {R"({"url":"u","events":[]})", "missing field `name`"},
      {R"({"name":"a","url":"u","events":["lead_claimed",null]})", "invalid type: null, expected a string"},
      {R"({"name":"a","url":"u","events":"lead_claimed"})", "invalid type: string \"lead_claimed\", expected a sequence"},
      {R"({"name":5,"url":"u","events":[]})", "invalid type: integer `5`, expected a string"},
      {R"(["a","u",null])", "invalid length 3, expected struct CreateWebhookRequest with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct CreateWebhookRequest"},
  };
  // Each text must be valid JSON, so an error can come only from `decode`. The accepted cases show
  // that the url is not checked, unknown keys are ignored, repeated events pass, and an array is
  // read by position.
  for (const auto& c : create_cases) {
    auto v = codec::parse_args(c.json);
    ASSERT_TRUE(v) << c.json;
    auto r = codec::decode<records::CreateWebhookRequest>(*v);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("decoded") : r.error(), c.error) << c.json;
  }
  // Dereferences both results unchecked, so it is only for bodies that decode.
  auto secret_of = [](const char* json) {
    return codec::decode<records::CreateWebhookRequest>(*codec::parse_args(json))->secret;
  };
  // An empty secret stays distinct from a missing one.
  EXPECT_EQ(secret_of(R"({"name":"a","url":"u","events":[],"secret":""})"), std::optional<std::string>(""));
  EXPECT_EQ(secret_of(R"({"name":"a","url":"u","events":[]})"), std::nullopt);

  // Unlike a create request, an update requires `enabled` and checks its type; in the array form
  // it comes fifth, before the events.
  Case update_cases[] = {
      {R"({"id":"i","name":"a","url":"u","enabled":false,"events":[]})", ""},
      {R"({"id":"i","name":"a","url":"u","events":[]})", "missing field `enabled`"},
      {R"({"id":"i","name":"a","url":"u","enabled":"true","events":[]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"(["i","a","u",null,true])", "invalid length 5, expected struct UpdateWebhookRequest with 6 elements"},
  };
  for (const auto& c : update_cases) {
    auto r = codec::decode<records::UpdateWebhookRequest>(*codec::parse_args(c.json));
    if (c.error.empty())
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("decoded") : r.error(), c.error) << c.json;
  }
}

TEST(WebhookSignature, Rfc4231VectorsAndIndependentHmac) {
  // At 131 bytes the key exceeds SHA-256's 64-byte block, so HMAC hashes it first.
  const std::string long_key(131, '\xaa');
  struct {
    std::string key, data, hex;
  } vectors[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The payload comes first and the key second here, the reverse of the fixture's `hmac_sha256`;
  // swapping them would still compile.
  for (const auto& v : vectors) EXPECT_EQ(webhooks::sign_webhook_payload(v.data, v.key), "sha256=" + v.hex);

  const std::string body = R"({"event":"test","message":"é\u0000"})";
  // Keys of 64 and 65 bytes sit on either side of the block size: the first is used as it is, the
  // second is hashed.
  for (const std::string& key : {std::string("s"), std::string("s3cret-with-ünïcode"), std::string(64, 'k'), std::string(65, 'k')}) {
    auto sig = webhooks::sign_webhook_payload(body, key);
    // 7 characters of "sha256=" plus 64 hex digits.
    EXPECT_EQ(sig.size(), 71u);
    EXPECT_EQ(sig, webhook_fixture::hmac_sha256(key, body)) << key;
  }
}

}  // namespace
