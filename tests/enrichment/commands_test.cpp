// enrich_lead and enrich_leads_bulk against the stand-in web function and real databases.
#include "core/uuid.h"
#include "enrich_fixture.h"

namespace {

using enrich_fixture::Defendant;
using enrich_fixture::WebFunction;
using Reply = WebFunction::Reply;

class EnrichCommands : public enrich_fixture::RunTest {};

// The cases settle which value is sent. Docket state OH wins over the person's PA; an empty docket
// state still counts as a value, so "" goes out and not PA; with both null the body carries "". A
// provider that is absent or null becomes whitepages, and the name is trimmed, so " Ann" without a
// surname is sent as "Ann".
TEST_F(EnrichCommands, RequestBodyByteForByteWithItsFallBacks) {
  struct BodyCase {
    Defendant d;
    std::string provider_arg;  // extra JSON member, or empty
    std::string expected;      // with {id} for the person id
  };
  const BodyCase cases[] = {
      {{.state = "PA", .zip = "16501", .docket_state = "OH", .docket_zip = "44101"}, "",
       R"({"api_key":"test-key","defendant_id":{id},"name":"Dee Fendant","provider":"whitepages","state":"OH","zip":"44101"})"},
      {{.first = " Ann", .last = std::nullopt, .docket_state = "", .docket_zip = ""}, R"("provider":"peopledata")",
       R"({"api_key":"test-key","defendant_id":{id},"name":"Ann","provider":"peopledata","state":"","zip":""})"},
      {{.state = std::nullopt, .zip = std::nullopt}, R"("provider":null)",
       R"({"api_key":"test-key","defendant_id":{id},"name":"Dee Fendant","provider":"whitepages","state":"","zip":""})"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto lead = enrich_fixture::add_lead(c.d);
    auto id = claim(lead);
    std::string args = id_arg(id);
    // Inserting at size() - 1 puts the member just before the closing brace: {"claimedLeadId":"x"}
    // becomes {"claimedLeadId":"x","provider":null}.
    if (!c.provider_arg.empty()) args.insert(args.size() - 1, "," + c.provider_arg);
    ok("enrich_lead", args);
    // One command must send exactly one request. The check is fatal because back() below needs at
    // least one arrival.
    ASSERT_EQ(enrich_fn.count(), ++n);
    std::string expected = c.expected;
    // add_lead gives the person the same id as the lead, so the lead id is what defendant_id must
    // hold, not the claim's UUID.
    expected.replace(expected.find("{id}"), 4, std::to_string(lead));
    const auto arrival = enrich_fn.arrivals().back();
    EXPECT_EQ(arrival.body, expected);
    EXPECT_EQ(arrival.header("Content-Type"), "application/json");
    // The key travels in the body as api_key, so no Authorization header may appear.
    EXPECT_FALSE(arrival.header("Authorization").has_value());
  }
}

TEST_F(EnrichCommands, EnrichLeadMapsEveryAnswer) {
  struct AnswerCase {
    Reply reply;
    std::string error;     // the command's error prefix, or empty for a result
    std::string message;   // the result's message
    bool success = false;
    // Stands for both the flag and the charge: a marked claim costs one unit of usage, an unmarked
    // one costs nothing.
    bool marked = false;
  };
  const AnswerCase cases[] = {
      {WebFunction::success_reply(WebFunction::Kind::Enrichment), "", "Lead enriched successfully", true, true},
      {{200, R"({"status":"nomatch","message":"Nobody found"})"}, "", "Nobody found", false, true},
      {{200, R"({"status":"nomatch"})"}, "", "Enrichment status: nomatch", false, true},
      {{503, "down"}, "Enrichment API error (503 Service Unavailable): down", "", false, false},
      {{200, "not json"}, "Failed to parse enrichment response: ", "", false, false},
  };
  for (const auto& c : cases) {
    enrich_fn.set_default(c.reply);
    auto id = claim(enrich_fixture::add_lead());
    // All the cases share one member, so usage adds up over the loop and only the difference
    // belongs to this case.
    const auto before = usage("enrichment");
    if (c.error.empty()) {
      auto r = ok("enrich_lead", id_arg(id));
      EXPECT_EQ(r["success"], c.success) << c.reply.body;
      EXPECT_EQ(r["enriched"], true);
      EXPECT_EQ(r["message"], c.message);
      if (c.success) EXPECT_EQ(r["street"], "9 Found Rd");
      else EXPECT_TRUE(r["street"].is_null());
    } else {
      // rfind with position 0 tests for a prefix. The parser's own wording after "Failed to parse
      // enrichment response: " is therefore left open.
      EXPECT_EQ(error("enrich_lead", id_arg(id)).rfind(c.error, 0), 0u) << c.reply.body;
    }
    EXPECT_EQ(flag(id, "enriched"), c.marked) << c.reply.body;
    EXPECT_EQ(usage("enrichment") - before, c.marked ? 1 : 0) << c.reply.body;
  }
  // Marked once: the next call answers at once, without a request.
  enrich_fn.set_default(WebFunction::success_reply(WebFunction::Kind::Enrichment));
  // Claimed with enriched already true, so the flag alone must stop the request.
  auto id = claim(enrich_fixture::add_lead(), true);
  const auto sent = enrich_fn.count();
  auto r = ok("enrich_lead", id_arg(id));
  // The contact fields are null although the person row has an address: this early answer does not
  // read it back.
  EXPECT_EQ(codec::dump(r), R"({"success":true,"enriched":true,"street":null,"city":null,"state":null,"zip":null,)"
                            R"("phone":null,"email":null,"message":"Lead already enriched"})");
  EXPECT_EQ(enrich_fn.count(), sent);
}

TEST_F(EnrichCommands, RefusalsBeforeAnyRequest) {
  auto other = claimed_fixture::add_member();
  // The claim exists but belongs to another tenant. The answer is the same text that an unknown id
  // gets in the bulk test, so it does not reveal that the claim exists.
  auto foreign = claim(enrich_fixture::add_lead(), false, other.tenant_id, other.user_id);
  EXPECT_EQ(error("enrich_lead", id_arg(foreign)), "Claimed lead not found");
  EXPECT_EQ(error("enrich_lead", id_arg(claim(enrich_fixture::add_lead({.first = " ", .last = std::nullopt,
                                                                        .has_person = false})))),
            "No defendant name available for enrichment");
  // Without a person the lead's defendant_id is NULL, which must end in the missing-name error and
  // not in a request with an empty name.
  EXPECT_EQ(error("enrich_lead", id_arg(claim(enrich_fixture::add_lead({.has_person = false})))),
            "No defendant name available for enrichment");
  auto id = claim(enrich_fixture::add_lead());
  ::setenv("ENRICHMENT_API_URL", "", 1);
  EXPECT_EQ(error("enrich_lead", id_arg(id)), "ENRICHMENT_API_URL not configured");
  // Even an empty list gets the settings error, so the settings are checked before the list is
  // looked at.
  EXPECT_EQ(error("enrich_leads_bulk", ids_arg({})), "ENRICHMENT_API_URL not configured");
  EXPECT_EQ(error("enrich_leads_parallel", ids_arg({id})), "ENRICHMENT_API_URL not configured");
  ::setenv("ENRICHMENT_API_URL", "http://fn.example.com/enrich?code=s3cret", 1);
  EXPECT_EQ(error("enrich_lead", id_arg(id)), "ENRICHMENT_API_URL must be an https URL");
  ::setenv("ENRICHMENT_API_URL", enrich_fn.url().c_str(), 1);
  ::unsetenv("ENRICHMENT_API_KEY");
  // The working URL is restored first; otherwise the URL error would hide the one about the key.
  EXPECT_EQ(error("enrich_lead", id_arg(id)), "ENRICHMENT_API_KEY not configured");
  // Covers all the refusals above at once, as the count starts at zero for each test.
  EXPECT_EQ(enrich_fn.count(), 0u);
  claimed_fixture::sign_out();
  // The key is still unset here, yet the sign-in error is the one expected, so that check has to
  // come first.
  EXPECT_EQ(error("enrich_leads_parallel", ids_arg({id})), "Not authenticated");
}

TEST_F(EnrichCommands, UnreachableServiceMarksNothingAndShowsNoSecret) {
  ::setenv("ENRICHMENT_API_URL", "http://user:pw@127.0.0.1:9/fn?code=s3cret", 1);
  auto id = claim(enrich_fixture::add_lead());
  auto text = error("enrich_lead", id_arg(id));
  EXPECT_EQ(text.rfind("Failed to call enrichment API: ", 0), 0u) << text;
  // The URL set above carries a password and a query code, and a transport error may quote its
  // URL. Neither part may reach the caller's text.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  // In bulk a failed call is counted against its lead and the command itself still succeeds,
  // unlike the single command above.
  auto bulk = ok("enrich_leads_bulk", ids_arg({id}));
  EXPECT_EQ(bulk["failed"], 1);
  EXPECT_FALSE(flag(id, "enriched"));
  EXPECT_EQ(usage("enrichment"), 0);
}

// An error body is cut to 4096 characters plus the marker, even when 5 MiB arrive with a 404. A
// 200 reply over 4194304 bytes is a read error instead, since half a JSON text cannot be parsed.
// The last case expects the Latin-1 byte 0xE4 to come out as U+00E4 in UTF-8.
TEST_F(EnrichCommands, LongRepliesAreCutInErrorTexts) {
  const std::string cut = "\u2026 [cut]";
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {{503, std::string(10000, 'x'), {}, "text/plain"},
       "Enrichment API error (503 Service Unavailable): " + std::string(4096, 'x') + cut},
      {{404, std::string(5u << 20, 'z'), {}, "text/plain"},
       "Enrichment API error (404 Not Found): " + std::string(4096, 'z') + cut},
      {{200, "[" + std::string(5u << 20, ' ') + "]"},
       "Failed to read enrichment response: reply body larger than 4194304 bytes"},
      {{500, "Fehler \xe4\0", {}, "text/plain; charset=iso-8859-1"},
       "Enrichment API error (500 Internal Server Error): Fehler \u00e4"},
  };
  for (const auto& c : cases) {
    enrich_fn.set_default(c.reply);
    auto id = claim(enrich_fixture::add_lead());
    const std::string text = error("enrich_lead", id_arg(id));
    // Comparing inside EXPECT_TRUE keeps a failure short: the first 160 bytes and the length are
    // printed, not two texts of over 4096 characters.
    EXPECT_TRUE(text == c.error) << text.substr(0, 160) << " ... " << text.size() << " bytes";
    EXPECT_FALSE(flag(id, "enriched"));
  }
  EXPECT_EQ(usage("enrichment"), 0);
}

TEST_F(EnrichCommands, ALostUsageRowIsReportedOnStandardError) {
  users_fixture::exec("CREATE OR REPLACE FUNCTION refuse_usage() RETURNS trigger AS $$ BEGIN "
                      "RAISE EXCEPTION 'usage refused'; END $$ LANGUAGE plpgsql");
  // The WHEN clause limits the refusal to this test's tenant, so usage rows of other tenants still
  // go in.
  users_fixture::exec("CREATE TRIGGER refuse_usage BEFORE INSERT ON usage_events FOR EACH ROW "
                      "WHEN (NEW.tenant_id = '" + member.tenant_id + "') EXECUTE FUNCTION refuse_usage()");
  auto id = claim(enrich_fixture::add_lead());
  testing::internal::CaptureStderr();
  auto r = ok("enrich_lead", id_arg(id));
  const std::string err = testing::internal::GetCapturedStderr();
  // Dropped before the checks. CREATE TRIGGER has no OR REPLACE here, so a trigger left behind
  // would make the next run's CREATE fail.
  users_fixture::exec("DROP TRIGGER refuse_usage ON usage_events");
  EXPECT_EQ(r["message"], "Lead enriched successfully");
  // The mark must outlive the refused usage insert, so the two cannot stand or fall together.
  EXPECT_TRUE(flag(id, "enriched"));
  EXPECT_NE(err.find("[enrichment] enrich_lead, claimed lead " + id + ": usage not recorded: "), std::string::npos)
      << err;
  EXPECT_NE(err.find("usage refused"), std::string::npos) << err;
}

TEST_F(EnrichCommands, BulkMarksAndChargesOnlyReadable2xxReplies) {
  auto found = claim(enrich_fixture::add_lead());
  auto down = claim(enrich_fixture::add_lead());
  auto garbled = claim(enrich_fixture::add_lead());
  auto nobody = claim(enrich_fixture::add_lead());
  auto missing = core::random_uuid();
  // Four replies serve six entries: the unknown id and the repeated claim send no request. The
  // replies match the leads only because the bulk command sends in list order.
  enrich_fn.script({WebFunction::success_reply(WebFunction::Kind::Enrichment),
                    {503, "busy"},
                    {200, "{oops"},
                    {200, R"({"status":"none"})"}});
  auto r = ok("enrich_leads_bulk", ids_arg({found, down, garbled, nobody, missing, found}));
  EXPECT_EQ(r["total"], 6);
  // Both entries for the first claim count as successes, the second as "Already enriched". The
  // other four fail.
  EXPECT_EQ(r["successful"], 2);
  EXPECT_EQ(r["failed"], 4);
  const auto& items = r["results"];
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0]["message"], "Enriched successfully");
  EXPECT_EQ(items[1]["message"], "API error: 503 Service Unavailable");
  EXPECT_EQ(items[2]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
  // Counted as failed, yet marked and charged below, because the service did give a readable
  // answer.
  EXPECT_EQ(items[3]["message"], "Not found");
  EXPECT_EQ(items[4]["message"], "Claimed lead not found");
  EXPECT_EQ(items[5]["message"], "Already enriched");
  EXPECT_TRUE(flag(found, "enriched"));
  EXPECT_FALSE(flag(down, "enriched"));
  EXPECT_FALSE(flag(garbled, "enriched"));
  EXPECT_TRUE(flag(nobody, "enriched"));
  // One unit each for the found lead and the one nobody was found for; the repeat of the first
  // adds nothing.
  EXPECT_EQ(usage("enrichment"), 2);
}

}  // namespace
