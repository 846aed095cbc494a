// The pipeline commands through the dispatcher on the real databases: argument and sign-in
// refusals, claiming (skips, usage, all-or-nothing), the list with its leads, the filing-date
// route beyond 10000 claims, details, flags and notes, saved searches; always within one tenant.
#include <gtest/gtest.h>

#include "claimed_fixture.h"
#include "core/uuid.h"
#include "db/app_db/leads.h"

namespace {

using namespace claimed_fixture;
using codec::Json;

// Binds one text parameter as $1 and hands the first value back as text, which is why callers
// compare counts with strings such as "0" or "5".
std::string count_of(std::string_view sql, const std::string& param) {
  return value(sql, db::pg::Params().add(param));
}

// Adds nothing to CommandsTest but a suite name. Googletest builds a new fixture object for each
// test, so the App, dispatcher, AppState and key directory are fresh every time, while the
// databases behind them are shared; hence the separate lead id range and new tenants of each test.
class PipelineCommandsTest : public CommandsTest {};

// The caller is signed out for every row of the table, so the answer tells which check ran first:
// a malformed call that answered "Not authenticated" would mean sign-in was looked at before the
// arguments.
TEST_F(PipelineCommandsTest, ArgumentsAreCheckedBeforeSignInAndSignInBeforeAnyStatement) {
  sign_out();
  // Two rows send the same pair of bad arguments, filingTo and search, to different commands.
  // get_claimed_leads must name filingTo and get_claimed_leads_count must name search, so the
  // table also pins the order in which each command reads its arguments.
  struct {
    const char* command;
    const char* args;
    const char* text;  // start of the answer
  } cases[] = {
      {"claim_leads", "{}", "invalid args `leadIds` for command `claim_leads`: command claim_leads missing required key leadIds"},
      {"claim_leads", R"({"leadIds":[1.5]})", "invalid args `leadIds` for command `claim_leads`: invalid type: floating point `1.5`"},
      {"claim_leads", R"({"leadIds":"1"})", "invalid args `leadIds` for command `claim_leads`: invalid type"},
      {"get_claimed_leads", R"({"limit":10.5})", "invalid args `limit` for command `get_claimed_leads`: "},
      {"get_claimed_leads", R"({"offset":2147483648})", "invalid args `offset` for command `get_claimed_leads`: "},
      {"get_claimed_leads", R"({"filingTo":1,"search":2})", "invalid args `filingTo` for command `get_claimed_leads`: "},
      {"get_claimed_leads_count", R"({"filingTo":1,"search":2})", "invalid args `search` for command `get_claimed_leads_count`: "},
      {"get_claimed_lead_ids_filtered", R"({"enriched":"true"})", "invalid args `enriched` for command `get_claimed_lead_ids_filtered`: "},
      {"get_claimed_lead_details", R"({"claimedLeadId":7})", "invalid args `claimedLeadId` for command `get_claimed_lead_details`: "},
      {"set_claimed_lead_hired", R"({"claimedLeadId":"x","value":"true"})", "invalid args `value` for command `set_claimed_lead_hired`: invalid type: string"},
      {"set_claimed_lead_texted", R"({"claimedLeadId":"x","value":1})", "invalid args `value` for command `set_claimed_lead_texted`: "},
      {"set_claimed_lead_mailed", R"({"claimedLeadId":null,"value":true})", "invalid args `claimedLeadId` for command `set_claimed_lead_mailed`: "},
      {"set_claimed_lead_responded", R"({"claimedLeadId":"x"})", "invalid args `value` for command `set_claimed_lead_responded`: command set_claimed_lead_responded missing required key value"},
      {"update_claimed_lead_notes", R"({"claimedLeadId":"x","notes":5})", "invalid args `notes` for command `update_claimed_lead_notes`: "},
      {"create_saved_search", R"({"name":"n"})", "invalid args `filters` for command `create_saved_search`: command create_saved_search missing required key filters"},
      {"create_saved_search", R"({"name":"n","filters":{"counties":"x"}})", "invalid args `filters` for command `create_saved_search`: "},
      {"delete_saved_search", R"({"searchId":5})", "invalid args `searchId` for command `delete_saved_search`: "},
      // Valid arguments while signed out.
      {"claim_leads", R"({"leadIds":[]})", "Not authenticated"},
      {"get_claimed_leads", "{}", "Not authenticated"},
      {"get_claimed_lead_details", R"({"claimedLeadId":"x"})", "Not authenticated"},
      {"get_claimed_lead_ids", "{}", "Not authenticated"},
      {"get_claimed_lead_ids_filtered", R"({"filingFrom":"2020-01-01"})", "Not authenticated"},
      {"get_claimed_leads_count", "{}", "Not authenticated"},
      {"set_claimed_lead_mailed", R"({"claimedLeadId":"x","value":true})", "Not authenticated"},
      {"set_claimed_lead_emailed", R"({"claimedLeadId":"x","value":true})", "Not authenticated"},
      {"set_claimed_lead_texted", R"({"claimedLeadId":"x","value":true})", "Not authenticated"},
      {"set_claimed_lead_responded", R"({"claimedLeadId":"x","value":true})", "Not authenticated"},
      {"set_claimed_lead_hired", R"({"claimedLeadId":"x","value":false})", "Not authenticated"},
      {"update_claimed_lead_notes", R"({"claimedLeadId":"x"})", "Not authenticated"},
      {"create_saved_search", R"({"name":"n","filters":{}})", "Not authenticated"},
      {"get_saved_searches", "{}", "Not authenticated"},
      {"delete_saved_search", R"({"searchId":"x"})", "Not authenticated"},
  };
  // Both counts go into one text, so a single comparison notices a row written to either table.
  // They cover all tenants, because a signed-out call has no tenant to filter by.
  auto before = value("SELECT COUNT(*)::text FROM claimed_leads") + "/" + value("SELECT COUNT(*)::text FROM saved_searches");
  for (const auto& c : cases) {
    auto text = error(c.command, c.args);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the table
    // leaves out the tail of the longer messages.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.command << " " << c.args << ": " << text;
  }
  EXPECT_EQ(value("SELECT COUNT(*)::text FROM claimed_leads") + "/" + value("SELECT COUNT(*)::text FROM saved_searches"),
            before);
}

TEST_F(PipelineCommandsTest, ClaimSkipsHeldAndMissingLeadsAndRecordsUsage) {
  // The helper derives two persons from each lead id, 2n and 2n+1: lead 710001 gets 1420002 and
  // 1420003, lead 710002 gets 1420004 and 1420005. Neighbouring leads therefore never share a
  // person. Id 719999 is left out on purpose and stands for a lead that does not exist.
  add_catalogue_leads({{710001, "CL-A"}, {710002, "CL-B"}, {710003, "CL-D"}});
  auto t = add_member();
  sign_in(t);
  // An empty list is a success with an empty array, not an error, and like the unknown lead after
  // it must leave no usage event; the usage check further down would show a third entry.
  EXPECT_EQ(ok("claim_leads", R"({"leadIds":[]})"), Json::array());
  EXPECT_EQ(ok("claim_leads", R"({"leadIds":[719999]})"), Json::array());  // no such lead
  ASSERT_EQ(ok("claim_leads", R"({"leadIds":[710002]})").size(), 1u);
  // Id and claim time are joined into one snapshot, to show later that claiming a held lead
  // neither replaces the row nor renews its time.
  auto b_row = value("SELECT id || claimed_at FROM claimed_leads WHERE tenant_id = $1", db::pg::Params().add(t.tenant_id));

  // One batch with four cases: 710001 is new, 710002 is already held, 719999 does not exist and
  // the last 710001 repeats the first. Only one claim may come out of it, and the other ids are
  // skipped without failing the batch.
  auto answer = ok("claim_leads", R"({"leadIds":[710001,710002,719999,710001]})");
  ASSERT_EQ(answer.size(), 1u);
  const auto& a = answer[0];
  // Seven plain fields (id, tenant_id, user_id, lead_id, docket_number, claimed_at, notes) plus
  // eight flags with a time each: 7 + 8 * 2 = 23. A new column in the answer has to be counted
  // here and in the sizes of the list and detail answers.
  EXPECT_EQ(a.size(), 23u);
  EXPECT_EQ(a["lead_id"], 710001);
  EXPECT_EQ(a["docket_number"], "CL-A");
  EXPECT_EQ(a["tenant_id"], t.tenant_id);
  EXPECT_EQ(a["user_id"], t.user_id);
  EXPECT_TRUE(a["notes"].is_null());
  for (const char* flag : {"enriched", "exported", "validated", "mailed", "emailed", "texted", "responded", "hired"}) {
    EXPECT_EQ(a[flag], false) << flag;
    EXPECT_TRUE(a[std::string(flag) + "_at"].is_null()) << flag;
  }
  // The answer must carry the claim time exactly as the row stores it, character for character,
  // since both sides are compared as text.
  EXPECT_EQ(value("SELECT claimed_at FROM claimed_leads WHERE id = $1", db::pg::Params().add(a["id"].get<std::string>())),
            a["claimed_at"].get<std::string>());
  EXPECT_EQ(value("SELECT id || claimed_at FROM claimed_leads WHERE tenant_id = $1 AND lead_id = 710002",
                  db::pg::Params().add(t.tenant_id)),
            b_row);
  // One event is expected per batch that claimed something, and its quantity counts the claims
  // made, not the ids asked for: the batch of four ids yields a quantity of 1, as does the earlier
  // batch of one.
  EXPECT_EQ(count_of("SELECT string_agg(quantity::text || ' ' || user_id, ',' ORDER BY quantity) FROM usage_events "
                     "WHERE tenant_id = $1 AND event_type = 'lead_claim'",
                     t.tenant_id),
            "1 " + t.user_id + ",1 " + t.user_id);

  // All held already: nothing new, no further usage event.
  EXPECT_EQ(ok("claim_leads", R"({"leadIds":[710001,710002]})"), Json::array());
  // There is no event_type filter here, so an extra usage row of any kind for this tenant would be
  // noticed.
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM usage_events WHERE tenant_id = $1", t.tenant_id), "2");

  // Another tenant claims the same lead independently, and sees only its own claims.
  auto other = add_member();
  sign_in(other);
  // Lead 710001 is held by the first tenant already. Getting two claims back shows that "held" is
  // judged per tenant.
  EXPECT_EQ(ok("claim_leads", R"({"leadIds":[710001,710003]})").size(), 2u);
  EXPECT_EQ(ok("get_claimed_lead_ids", "{}").size(), 2u);
  EXPECT_EQ(ok("get_claimed_leads_count", "{}"), 2);
}

TEST_F(PipelineCommandsTest, AFailedClaimBatchLeavesNothingBehind) {
  add_catalogue_leads({{711001, "TX-1"}, {711002, "TX-2"}, {711003, "TX-3"}, {711004, "TX-4"}, {711005, "TX-5"}});
  auto t = add_member();
  sign_in(t);
  // Refuses this tenant's claim of lead 711003 and, once armed on usage_events, its usage rows.
  exec("CREATE OR REPLACE FUNCTION kv_test_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.tenant_id = '" + t.tenant_id + "' AND (TG_TABLE_NAME = 'usage_events' OR NEW.lead_id = 711003) "
       "THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; END $$");
  // The trigger function compares tenant_id first, so claims of other tenants pass. A trigger
  // stays on the table until it is dropped, so this test has to remove it before it ends.
  exec("CREATE TRIGGER kv_test_refuse_claim BEFORE INSERT ON claimed_leads FOR EACH ROW EXECUTE FUNCTION kv_test_refuse()");
  // IF EXISTS lets one call clear both triggers in whatever state the test has reached; by the
  // time it runs, the claim trigger is already gone.
  auto drop = [] {
    exec("DROP TRIGGER IF EXISTS kv_test_refuse_claim ON claimed_leads");
    exec("DROP TRIGGER IF EXISTS kv_test_refuse_usage ON usage_events");
  };

  // The third INSERT fails: the first two are rolled back with it.
  auto text = error("claim_leads", R"({"leadIds":[711001,711002,711003,711004,711005]})");
  EXPECT_EQ(text.rfind("Database error: ", 0), 0u) << text;
  // Finding the trigger's own text proves that the batch failed on the refused row and not for
  // some other database reason.
  EXPECT_NE(text.find("refused by test"), std::string::npos) << text;
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1", t.tenant_id), "0");

  // The usage event fails: the claims go with it.
  exec("DROP TRIGGER kv_test_refuse_claim ON claimed_leads");
  // The claim trigger had to go first: now the claim inserts succeed and only the usage insert
  // fails, which tests that both belong to one transaction.
  exec("CREATE TRIGGER kv_test_refuse_usage BEFORE INSERT ON usage_events FOR EACH ROW EXECUTE FUNCTION kv_test_refuse()");
  text = error("claim_leads", R"({"leadIds":[711001,711002]})");
  EXPECT_EQ(text.rfind("Database error: ", 0), 0u) << text;
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1", t.tenant_id), "0");
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM usage_events WHERE tenant_id = $1", t.tenant_id), "0");

  drop();
  // The same five ids now all succeed. Had a failed attempt left a claim behind, that lead would
  // be skipped as held and the size would be below 5; the quantity sum likewise shows that the
  // failures were not counted.
  EXPECT_EQ(ok("claim_leads", R"({"leadIds":[711001,711002,711003,711004,711005]})").size(), 5u);
  EXPECT_EQ(count_of("SELECT SUM(quantity) FROM usage_events WHERE tenant_id = $1", t.tenant_id), "5");
}

TEST_F(PipelineCommandsTest, ListPairsLeadsAndShowsContactOnlyWhenEnriched) {
  // LS-3 is the only lead with the phase "pending". It can be claimed and appears in the plain
  // list, but the filing-date route must leave it out.
  add_catalogue_leads({{712001, "LS-1", "2023-01-10"}, {712002, "LS-2", "2023-02-10"},
                       {712003, "LS-3", "2023-03-10", "pending"}});
  auto t = add_member();
  sign_in(t);
  auto claims = ok("claim_leads", R"({"leadIds":[712001,712002,712003]})");
  ASSERT_EQ(claims.size(), 3u);
  // A claim whose lead has left the catalogue.
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at) "
       "VALUES ($1, $2, $3, 712999, 'GONE', '1999-01-01T00:00:00+00:00')",
       db::pg::Params().add(core::random_uuid()).add(t.tenant_id).add(t.user_id));
  std::string enriched_id;
  for (const auto& c : claims)
    if (c["lead_id"] == 712002) enriched_id = c["id"];
  // Enrichment is set through the database layer, for one claim only, so that a single list holds
  // both enriched and plain claims and the contact rule is tested both ways.
  ASSERT_TRUE(db::app_db::leads::mark_enriched(users_fixture::pool(), enriched_id, t.tenant_id));

  // The list runs from the newest claim to the oldest. The claim inserted by hand is dated 1999,
  // so it is certain to come last, at index 3, where the next lines look for it.
  auto page = ok("get_claimed_leads", "{}");
  ASSERT_EQ(page.size(), 4u);
  EXPECT_TRUE(page[3]["lead"].is_null());
  EXPECT_EQ(page[3]["docket_number"], "GONE");
  for (const auto& item : page) {
    // The 23 fields of a claim plus "lead". The key is present even when the lead is gone, and is
    // then null.
    EXPECT_EQ(item.size(), 24u);
    if (item["lead"].is_null()) continue;
    const auto& lead = item["lead"];
    EXPECT_EQ(lead["id"], item["lead_id"]);
    // Plaintiff contact data and the defendant's validated street are shown whether or not the
    // claim is enriched; only the six defendant fields in the loop below are withheld.
    EXPECT_EQ(lead["plaintiff_phone"], "555-0202");
    EXPECT_EQ(lead["defendant_validated_street"], "1 MAIN ST");
    bool shown = item["enriched"] == true;
    for (const char* key : {"defendant_phone", "defendant_email", "defendant_street", "defendant_city",
                            "defendant_state", "defendant_zip"})
      EXPECT_EQ(lead[key].is_null(), !shown) << key << " of " << item["lead_id"];
  }

  // The filing-date route: only complete leads filed in range, missing leads never.
  struct {
    const char* args;
    // Lead 712003 is in none of these lists although it was filed on 2023-03-10, because it is
    // pending. The last case drops 712002 as well, since that is the enriched claim and the filter
    // asks for the others.
    std::vector<std::int64_t> lead_ids;
  } cases[] = {
      {R"({"filingFrom":"2023-01-01","filingTo":"2023-12-31"})", {712002, 712001}},
      {R"({"filingFrom":"2023-02-01"})", {712002}},
      {R"({"filingTo":"2023-01-31"})", {712001}},
      {R"({"filingFrom":"2030-01-01"})", {}},
      {R"({"filingFrom":"2023-01-01","enriched":false})", {712001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::vector<std::int64_t> got;
    for (const auto& item : ok("get_claimed_leads", c.args)) got.push_back(item["lead_id"]);
    // The ids are returned newest claim first; compare as sets.
    std::sort(got.begin(), got.end());
    auto want = c.lead_ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // List, count and id list must agree on the same filter; a condition changed for one of them
    // but not for the others fails here.
    EXPECT_EQ(ok("get_claimed_leads_count", c.args), want.size());
    EXPECT_EQ(ok("get_claimed_lead_ids_filtered", c.args).size(), want.size());
  }

  // Details: contact fields follow the same rule; another tenant's id is not found.
  auto details = ok("get_claimed_lead_details", R"({"claimedLeadId":")" + enriched_id + R"("})");
  // Two more than the 24 of a list item, which the charges and events arrays account for.
  EXPECT_EQ(details.size(), 26u);
  EXPECT_EQ(details["lead"]["defendant_phone"], "555-0101");
  EXPECT_TRUE(details["charges"].is_array() && details["events"].is_array());
  auto other = add_member();
  sign_in(other);
  // The id is real and worked a moment ago; only the tenant has changed. The lookup must therefore
  // match the tenant as well as the id.
  EXPECT_EQ(error("get_claimed_lead_details", R"({"claimedLeadId":")" + enriched_id + R"("})"), "Claimed lead not found");
  EXPECT_EQ(ok("get_claimed_leads", "{}"), Json::array());
  EXPECT_EQ(ok("get_claimed_lead_ids", "{}"), Json::array());
  // The filing-date route is tried for the empty tenant too, with a range wide enough to hold
  // every lead of this test, so that only the tenant condition can keep the result empty.
  EXPECT_EQ(ok("get_claimed_lead_ids_filtered", R"({"filingFrom":"2000-01-01"})"), Json::array());
  EXPECT_EQ(ok("get_claimed_leads_count", R"({"filingTo":"2100-01-01"})"), 0);
}

TEST_F(PipelineCommandsTest, FilingRangeIsCompleteBeyondTenThousandClaims) {
  constexpr int kLeads = 12'000;
  // The filing day is 1 + g % 28, so the leads spread over 1 to 28 January 2019: g = 27 falls on
  // the 28th and g = 28 on the 1st. Rows go in by SQL because the size is the point of this test,
  // not the claiming.
  catalogue_exec(fmt::format(
      "INSERT INTO leads (id, docket_number, filing_date, county, phase1_status) "
      "SELECT 800000 + g, 'BULK-' || g, '2019-01-' || lpad((1 + g % 28)::text, 2, '0'), 'Bulk', 'complete' "
      "FROM generate_series(1, {}) g",
      kLeads));
  // The claim time below carries g as its microseconds, from .000001 for BULK-1 to .012000 for
  // BULK-12000. Every claim thus has a distinct time, which makes the newest-first order, and so
  // the page checked below, predictable.
  auto t = add_member();
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at) "
       "SELECT gen_random_uuid()::text, $1, $2, 800000 + g, 'BULK-' || g, "
       "'2024-07-01T00:00:00.' || lpad(g::text, 6, '0') || '+00:00' FROM generate_series(1, 12000) g",
       db::pg::Params().add(t.tenant_id).add(t.user_id));
  sign_in(t);
  // The braces are left off so that limit and offset can be placed in front of the same range.
  const std::string range = R"("filingFrom":"2019-01-01","filingTo":"2019-01-31")";
  EXPECT_EQ(ok("get_claimed_leads_count", "{" + range + "}"), kLeads);
  auto ids = ok("get_claimed_lead_ids_filtered", "{" + range + "}");
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kLeads));
  // Skipping 11998 of 12000 claims leaves two, fewer than the limit of 3. In newest-first order
  // these are the two oldest, BULK-2 and then BULK-1. A route that stopped at 10000 matches would
  // return an empty page.
  auto page = ok("get_claimed_leads", R"({"limit":3,"offset":11998,)" + range + "}");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["docket_number"], "BULK-2");
  EXPECT_EQ(page[1]["lead"]["docket_number"], "BULK-1");
  // The 28th holds the values with g % 28 = 27. 12000 is 428 full cycles of 28 plus 16 more, and
  // those 16 reach only days 2 to 17, so the whole-number division gives exactly 428.
  EXPECT_EQ(ok("get_claimed_leads_count", R"({"filingFrom":"2019-01-28","filingTo":"2019-01-28"})"), kLeads / 28);
}

TEST_F(PipelineCommandsTest, FlagsSetAndClearTheirOwnTimeAndNotesReplace) {
  add_catalogue_leads({{713001, "FL-1"}});
  auto t = add_member();
  sign_in(t);
  auto id = ok("claim_leads", R"({"leadIds":[713001]})")[0]["id"].get<std::string>();
  auto other = add_member();
  sign_in(other);
  // A second tenant claims the same lead, so the end of the test can show that writes to the first
  // claim did not spill over to another claim of that lead.
  ok("claim_leads", R"({"leadIds":[713001]})");
  // The caller's one claim as the list shows it.
  auto row = [&](const std::string&) { return ok("get_claimed_leads", "{}")[0]; };
  const char* flags[] = {"mailed", "emailed", "texted", "responded", "hired"};
  for (const char* flag : flags) {
    SCOPED_TRACE(flag);
    std::string command = std::string("set_claimed_lead_") + flag;
    std::string at = std::string(flag) + "_at";
    sign_in(t);
    EXPECT_EQ(row(t.tenant_id)[flag], false);
    // A successful write answers JSON null, which compares equal to nullptr.
    EXPECT_EQ(ok(command, R"({"claimedLeadId":")" + id + R"(","value":true})"), nullptr);
    auto first = row(t.tenant_id);
    EXPECT_EQ(first[flag], true);
    auto stamp = first[at].get<std::string>();
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    ok(command, R"({"claimedLeadId":")" + id + R"(","value":true})");
    // Setting a flag that is already set may keep or renew its time, but must not move it back.
    // The stamps are compared as text, which follows time order because they share one format and
    // offset.
    EXPECT_GE(row(t.tenant_id)[at].get<std::string>(), stamp);
    // Each flag is cleared at the end of its own round, so while one is set all the others must
    // read false, including those handled earlier.
    for (const char* f : flags) {
      if (std::string(f) == flag) continue;
      EXPECT_EQ(first[f], false) << "touched " << f;
    }
    ok(command, R"({"claimedLeadId":")" + id + R"(","value":false})");
    auto cleared = row(t.tenant_id);
    EXPECT_EQ(cleared[flag], false);
    EXPECT_TRUE(cleared[at].is_null());
  }
  sign_in(t);
  ok("set_claimed_lead_hired", R"({"claimedLeadId":")" + id + R"(","value":true})");
  // The blanks around the text are deliberate: notes are stored as given, without trimming.
  ok("update_claimed_lead_notes", R"({"claimedLeadId":")" + id + R"(","notes":"  call at 5 "})");
  auto noted = row(t.tenant_id);
  EXPECT_EQ(noted["notes"], "  call at 5 ");
  EXPECT_EQ(noted["hired"], true);  // notes leave the flags alone
  // An empty text and a missing key mean different things: "" is kept as an empty note, while
  // leaving notes out resets the field to null.
  ok("update_claimed_lead_notes", R"({"claimedLeadId":")" + id + R"(","notes":""})");
  EXPECT_EQ(row(t.tenant_id)["notes"], "");
  ok("update_claimed_lead_notes", R"({"claimedLeadId":")" + id + R"("})");
  EXPECT_TRUE(row(t.tenant_id)["notes"].is_null());
  // The list answers for whoever is signed in, so the switch has to come before the row is read.
  sign_in(other);
  auto theirs = row(other.tenant_id);
  EXPECT_TRUE(theirs["notes"].is_null());
  EXPECT_EQ(theirs["hired"], false);
}

// A write that reaches no claim of the caller's tenant (a missing id, the empty text, another
// tenant's claim) answers "Claimed lead not found" and changes no row.
TEST_F(PipelineCommandsTest, WritesToNoClaimOfTheTenantAnswerNotFound) {
  add_catalogue_leads({{713101, "NF-1"}});
  auto owner = add_member();
  sign_in(owner);
  const auto theirs = ok("claim_leads", R"({"leadIds":[713101]})")[0]["id"].get<std::string>();
  auto caller = add_member();
  sign_in(caller);
  const auto mine = ok("claim_leads", R"({"leadIds":[713101]})")[0]["id"].get<std::string>();
  // The whole row is turned into JSON text, so a change to any column shows up, not just to the
  // one a command is meant to write. It reads the table directly and can therefore see both
  // tenants' claims.
  const auto row_of = [&](const std::string& id) {
    return value("SELECT row_to_json(c)::text FROM claimed_leads c WHERE id = $1", db::pg::Params().add(id));
  };
  const auto mine_before = row_of(mine), theirs_before = row_of(theirs);
  const char* commands[] = {"set_claimed_lead_mailed", "set_claimed_lead_emailed", "set_claimed_lead_texted",
                            "set_claimed_lead_responded", "set_claimed_lead_hired", "update_claimed_lead_notes"};
  // Three ways to miss: a claim that exists but belongs to the other tenant, a well-formed id that
  // matches nothing, and the empty text. All must give the same answer, so a caller cannot tell
  // another tenant's claim from a missing one.
  for (const auto& absent : {theirs, core::random_uuid(), std::string()}) {
    for (const char* command : commands) {
      // The notes command takes "notes" where the flag commands take "value". Without the matching
      // key a flag command would be refused for its arguments and never reach the lookup.
      const bool notes = std::string(command) == "update_claimed_lead_notes";
      const std::string tail = notes ? R"("notes":"x"})" : R"("value":true})";
      const std::string args = R"({"claimedLeadId":")" + absent + R"(",)" + tail;
      SCOPED_TRACE(std::string(command) + " " + args);
      EXPECT_EQ(error(command, args), "Claimed lead not found");
      EXPECT_EQ(row_of(mine), mine_before);
      EXPECT_EQ(row_of(theirs), theirs_before);
    }
  }
  // The same kind of call succeeds on the caller's own claim, which shows that the refusals above
  // came from the id and not from the rest of the arguments.
  EXPECT_EQ(ok("set_claimed_lead_mailed", R"({"claimedLeadId":")" + mine + R"(","value":true})"), nullptr);
  EXPECT_EQ(ok("update_claimed_lead_notes", R"({"claimedLeadId":")" + mine + R"(","notes":"x"})"), nullptr);
}

TEST_F(PipelineCommandsTest, SavedSearchesAreCreatedListedByNameAndDeleted) {
  auto t = add_member();
  sign_in(t);
  auto zed = ok("create_saved_search", R"({"name":"Zed","filters":{"counties":["Erie"],"defendant_name":"O\"Hara"}})");
  EXPECT_EQ(zed.size(), 8u);
  EXPECT_TRUE(zed["description"].is_null());
  EXPECT_EQ(zed["created_at"], zed["updated_at"]);
  auto filters = zed["filters_json"].get<std::string>();
  // filters_json is JSON held as text inside the answer, so it needs a second parse. Two filters
  // were sent and 22 come back: those left out are filled in, for example statutes as an empty
  // list.
  EXPECT_EQ(codec::Json::parse(filters).size(), 22u);
  // The search is made in the unparsed text, so the quote in the name must still be escaped there.
  EXPECT_NE(filters.find(R"("defendant_name":"O\"Hara")"), std::string::npos) << filters;
  EXPECT_NE(filters.find(R"("statutes":[])"), std::string::npos) << filters;
  // An empty name and an empty description are both accepted, and the description stays "" instead
  // of turning into null.
  auto empty_name = ok("create_saved_search", R"({"name":"","description":"","filters":{}})");
  EXPECT_EQ(empty_name["description"], "");
  ok("create_saved_search", R"({"name":"Mid","description":null,"filters":{}})");
  // Names need not be unique: this second "Mid" makes a new entry and does not replace the first.
  // It also leaves description out, where the call before sent null.
  ok("create_saved_search", R"({"name":"Mid","filters":{}})");

  auto list = ok("get_saved_searches", "{}");
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s["name"]);
  // The order is by name and not by creation: Zed was created first and comes last, and the empty
  // name sorts ahead of the rest.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Mid", "Mid", "Zed"}));
  EXPECT_EQ(list[3], zed);

  auto other = add_member();
  sign_in(other);
  EXPECT_EQ(ok("get_saved_searches", "{}"), Json::array());
  // Deleting a search of another tenant is no error; it answers false, just like an id that no
  // longer exists.
  EXPECT_EQ(ok("delete_saved_search", R"({"searchId":")" + zed["id"].get<std::string>() + R"("})"), false);
  sign_in(t);
  auto upper = zed["id"].get<std::string>();
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char. The
  // upper-case id must not match, as ids are compared with regard to case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ok("delete_saved_search", R"({"searchId":")" + upper + R"("})"), false);
  EXPECT_EQ(ok("delete_saved_search", R"({"searchId":")" + zed["id"].get<std::string>() + R"("})"), true);
  EXPECT_EQ(ok("delete_saved_search", R"({"searchId":")" + zed["id"].get<std::string>() + R"("})"), false);
  // Four searches were created and one delete answered true, so three remain; the deletes that
  // answered false removed nothing.
  EXPECT_EQ(ok("get_saved_searches", "{}").size(), 3u);
}

}  // namespace
