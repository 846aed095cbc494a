// The catalogue commands through the dispatcher: argument texts (no statement runs), the
// missing-state text, and the answers on the fixture catalogue with contact fields cleared.
#include <gtest/gtest.h>

#include "../db/leads_db/catalogue_fixture.h"
#include "app/app_state.h"
#include "codec/json.h"
#include "commands/leads.h"
#include "shell/dispatcher.h"

namespace {

// Calls the lead commands by name with JSON text and compares the reply bodies. A refused call
// answers with its message as a JSON string, so the expected refusals are built the same way here.
// The fixture registers the commands on an application that starts without state, and a test then
// hands it a database through manage. One test uses a closed pool to tell argument errors from
// statements that ran; the other uses the shared fixture catalogue, whose rows give the expected
// ids and counts.
std::string rejection(const std::string& text) { return codec::dump(codec::Json(text)); }

class LeadsCommandsTest : public ::testing::Test {
 protected:
  // A catalogue that failed to build stops the test here with its own message. The commands are
  // registered before any state is managed: they look the state up when called, which lets a test
  // see the missing-state answer and then go on with a database.
  void SetUp() override {
    ASSERT_EQ(leads_fixture::catalogue().error, "");
    commands::register_leads_commands(d);
  }
  // Sets the leads database alone in a fresh state. Call it after any check that needs the state
  // to be missing.
  void manage(db::leads_db::LeadsDatabase leads_db) {
    auto state = std::make_shared<AppState>();
    state->leads_db = std::move(leads_db);
    app.manage(state);
  }
  // The dispatcher is built from the application, so the application is declared first; it is then
  // also destroyed last.
  shell::App app{4};
  shell::Dispatcher d{app};
};

TEST_F(LeadsCommandsTest, BadArgumentsAreRefusedBeforeAnyStatement) {
  // No state is managed yet, so this call has to stay ahead of manage below.
  auto r = d.call("get_filter_options", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, rejection("state not managed for field `state` on command `get_filter_options`. You must call "
                              "`.manage()` before using this command"));

  // Every statement on this pool fails, so any answer but the argument text means one ran.
  auto closed = db::pg::Pool::open(leads_fixture::catalogue().reader_url);
  ASSERT_TRUE(closed);
  (*closed)->close();
  manage(db::leads_db::LeadsDatabase{*closed});
  const std::string closed_text = rejection("attempted to acquire a connection on a closed pool");
  // The control for the table below: a well-formed call does reach the pool and gets the
  // closed-pool text, so a case answered with an argument text never got that far.
  EXPECT_EQ(d.call("get_leads", R"({"filter":{}})").body, closed_text);

  // Texts that end in a colon and a blank fix just the argument and the command, the others the
  // reason too. 2147483648 is one past the largest i32 and 9223372036854775808 one past the
  // largest i64; 50.0 and 5.0 are whole numbers written as floating point, which integer arguments
  // refuse as well.
  struct {
    std::string command, args, text;
  } cases[] = {
      {"get_leads", "{}", "invalid args `filter` for command `get_leads`: command get_leads missing required key filter"},
      {"get_leads", R"({"filter":null})", "invalid args `filter` for command `get_leads`: invalid type: null, expected struct LeadFilter"},
      {"get_leads", R"({"filter":{"counties":null}})",
       "invalid args `filter` for command `get_leads`: invalid type: null, expected a sequence"},
      {"get_leads", R"({"filter":{},"limit":2147483648})", "invalid args `limit` for command `get_leads`: "},
      {"get_leads", R"({"filter":{},"limit":10.5})",
       "invalid args `limit` for command `get_leads`: invalid type: floating point `10.5`, expected i32"},
      {"get_leads", R"({"filter":{},"offset":50.0})", "invalid args `offset` for command `get_leads`: "},
      {"get_leads", R"({"filter":{},"sortBy":1})", "invalid args `sortBy` for command `get_leads`: "},
      {"get_leads", R"({"filter":{},"sortOrder":true})", "invalid args `sortOrder` for command `get_leads`: "},
      {"get_lead_ids_filtered", R"({"filter":{"include_lead_ids":[5.0]}})",
       "invalid args `filter` for command `get_lead_ids_filtered`: "},
      {"get_lead_details", "{}",
       "invalid args `leadId` for command `get_lead_details`: command get_lead_details missing required key leadId"},
      {"get_lead_details", R"({"leadId":9223372036854775808})", "invalid args `leadId` for command `get_lead_details`: "},
      {"get_lead_charges", R"({"leadId":12.5})",
       "invalid args `leadId` for command `get_lead_charges`: invalid type: floating point `12.5`, expected i64"},
      {"get_lead_events", R"({"leadId":"12"})",
       "invalid args `leadId` for command `get_lead_events`: invalid type: string \"12\", expected i64"},
      {"get_docket_entries", R"({"leadId":null})", "invalid args `leadId` for command `get_docket_entries`: "},
      {"get_contextual_filter_options", R"({"filter":"x"})",
       "invalid args `filter` for command `get_contextual_filter_options`: invalid type: string \"x\", expected struct LeadFilter"},
  };
  for (const auto& c : cases) {
    auto reply = d.call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
    // Parsing undoes the JSON escapes, so the quotes around "12" or "x" compare as plain
    // characters.
    auto text = codec::parse(reply.body);
    ASSERT_TRUE(text && text->is_string()) << reply.body;
    // With position 0 rfind can match only at the start, so this is a prefix test: 0 when the
    // message begins with the text, npos otherwise.
    EXPECT_EQ(text->as_string().rfind(c.text, 0), 0u) << c.command << " " << c.args << ": " << reply.body;
  }
}

TEST_F(LeadsCommandsTest, AnswersOnTheCatalogue) {
  manage(leads_fixture::catalogue().db);
  // Null limit and offset count as absent, so the answer reports the defaults, 50 and 0.
  auto page = d.call("get_leads", R"({"filter":{"counties":["Awkward"]},"limit":null,"offset":null})");
  ASSERT_TRUE(page.ok) << page.body;
  auto j = nlohmann::ordered_json::parse(page.body);
  EXPECT_EQ(j["total"], 4);
  EXPECT_EQ(j["limit"], 50);
  EXPECT_EQ(j["offset"], 0);
  std::vector<std::int64_t> ids;
  for (const auto& lead : j["leads"]) {
    ids.push_back(lead["id"]);
    // Cleared contact fields stay in the row as nulls instead of being left out, so the field
    // count does not shrink.
    EXPECT_EQ(lead.size(), 63u);
    for (const char* key : {"defendant_phone", "defendant_email", "defendant_street", "defendant_city", "defendant_state",
                            "defendant_zip", "plaintiff_phone", "plaintiff_email"})
      EXPECT_TRUE(lead[key].is_null()) << key;
  }
  // The default order is not by id, so the sequence itself is compared; index 2 below is lead
  // 900002.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{900006, 900003, 900002, 900005}));
  // The validated street and the docket zip are not among the cleared fields and still carry their
  // values.
  EXPECT_EQ(j["leads"][2]["defendant_validated_street"], "1 AWKWARD WAY");
  EXPECT_EQ(j["leads"][2]["defendant_docket_zip"], "16501");

  // The filter leaves a single county, so every row ties on the sort key and the tie-break
  // decides: offset 1 gives 900003, second in the default order too.
  auto sorted = d.call("get_leads", R"({"filter":{"counties":["Awkward"]},"limit":1,"offset":1,"sortBy":"county","sortOrder":"ASC"})");
  ASSERT_TRUE(sorted.ok) << sorted.body;
  EXPECT_EQ(nlohmann::ordered_json::parse(sorted.body)["leads"][0]["id"], 900003);

  // -1 is a valid i32 and passes the argument check; the text is PostgreSQL's own, so here the
  // statement did run.
  EXPECT_EQ(d.call("get_leads", R"({"filter":{},"limit":-1})").body, rejection("LIMIT must not be negative"));

  auto details = d.call("get_lead_details", R"({"leadId":900002})");
  ASSERT_TRUE(details.ok) << details.body;
  auto lead = nlohmann::ordered_json::parse(details.body);
  EXPECT_TRUE(lead["defendant_phone"].is_null());
  EXPECT_EQ(lead["defendant_first_name"], "Zed_x");
  // 4294967296 is 2^32 and would become 0 if the id were cut to 32 bits. An unknown lead answers
  // null, not an error text.
  EXPECT_EQ(d.call("get_lead_details", R"({"leadId":4294967296})").body, "null");

  EXPECT_EQ(d.call("get_lead_ids_filtered", R"({"filter":{"counties":["Awkward"]}})").body,
            "[900006,900003,900002,900005]");
  EXPECT_EQ(d.call("get_lead_ids_filtered", R"({"filter":{"counties":["Nowhere"]}})").body, "[]");

  for (const char* command : {"get_lead_charges", "get_lead_events", "get_docket_entries"}) {
    EXPECT_EQ(d.call(command, R"({"leadId":900001})").body, "[]") << command;
    auto three = d.call(command, R"({"leadId":900002})");
    ASSERT_TRUE(three.ok) << three.body;
    EXPECT_EQ(nlohmann::ordered_json::parse(three.body).size(), 3u) << command;
  }

  auto fixed = d.call("get_filter_options", "{}");
  ASSERT_TRUE(fixed.ok) << fixed.body;
  EXPECT_EQ(nlohmann::ordered_json::parse(fixed.body).size(), 8u);
  // Comparing the whole text fixes the key order and keeps a null description apart from an empty
  // one. A group without values is still there, as an empty array.
  EXPECT_EQ(d.call("get_contextual_filter_options", R"({"filter":{"counties":["Awkward"],"case_types":["Civil"]}})").body,
            R"({"statutes":[{"full_code":"AWK 1","description":null},{"full_code":"AWK 2","description":""}],)"
            R"("arresting_agencies":[],"townships":["Awkward Township"]})");
}

}  // namespace
