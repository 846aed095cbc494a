// The letter commands through the dispatcher against PostgreSQL and the fake service: the
// request each generation sends, the history row it leaves, and the history reads.
#include "ai/fixture.h"

#include "ai/prompts.h"

#include <map>
#include <regex>

namespace {

using ai_fixture::AiTest;
using codec::Json;
using test_support::ChatReply;
using users_fixture::exec;
using users_fixture::value;

// Builds the argument object the generate command expects. The `tenantId` here is a dummy, since
// the tenant comes from the signed-in member. A default `template_id` is sent as JSON null, which
// is a different case from an empty string: null is stored as "custom", "" stays "".
Json request(std::string prompt, Json template_id = nullptr, std::string case_type = "Criminal") {
  return {{"tenantId", "ignored"},
          {"request", {{"prompt", std::move(prompt)}, {"case_type", case_type}, {"template_id", std::move(template_id)}}}};
}

// The two leading blanks and the closing newline are deliberate. The tests compare the sent and
// stored prompt with this exact text, so trimming anywhere along the way would show up as a
// mismatch.
const std::string kPrompt = "  Write a short letter for {{first_name}} about their case.\n";

class Letters : public AiTest {};

// Follows one generation from end to end: the command's answer, the bytes that reached the
// service, the database row, and the same row read back through the command. Two members are
// needed to show that the session, not the arguments, picks the tenant and the user.
TEST_F(Letters, GenerationSendsTheLetterRequestAndCompletesItsRow) {
  auto m = ai_fixture::add_member();
  auto other = ai_fixture::add_member();
  test_support::sign_in(m.subject);
  fake.set_default(ChatReply::completion("Dear {{first_name}},\n\nWe can help.", 321));

  auto args = request(kPrompt, "dui");
  args["tenantId"] = other.tenant_id;  // decides nothing
  args["userId"] = other.user_id;
  auto result = ok("ai_generate_letter", args);
  // The id is copied from the result itself because it is not known beforehand. The comparison of
  // dumped text therefore pins the set of keys, their order and the other two values.
  EXPECT_EQ(codec::dump(result), codec::dump(Json{{"content", "Dear {{first_name}},\n\nWe can help."},
                                                  {"tokens_used", 321},
                                                  {"generation_id", result["generation_id"]}}));

  auto sent = fake.requests();
  // Asserted rather than expected, because `sent[0]` below would read past the end of an empty
  // list.
  ASSERT_EQ(sent.size(), 1u);
  Json body = {{"model", "letter-model"},
               {"messages", {{{"role", "system"}, {"content", std::string(ai::kLetterSystemPrompt)}},
                             {{"role", "user"}, {"content", kPrompt}}}},
               {"max_tokens", 2000}};
  std::string expected = codec::dump(body);
  // The temperature is spliced in as text just before the closing brace, so the body must end in
  // `"max_tokens":2000,"temperature":0.7}`. This checks the literal digits 0.7 without relying on
  // how the Json type would print a double.
  expected.insert(expected.size() - 1, ",\"temperature\":0.7");
  EXPECT_EQ(sent[0].body, expected);

  const auto id = std::to_string(result["generation_id"].get<std::int64_t>());
  // In SQL, joining with NULL gives NULL, so a match also proves that the tenant, user, status,
  // letter type and token columns are all filled. The model column is tested with IS NULL for the
  // same reason, and its boolean joins the text as "true".
  EXPECT_EQ(value("SELECT tenant_id || '|' || user_id || '|' || status || '|' || letter_type || '|' || tokens_used || "
                  "'|' || (model IS NULL) FROM ai_generation_history WHERE id = " + id),
            m.tenant_id + "|" + m.user_id + "|completed|dui|321|true");
  EXPECT_EQ(value("SELECT prompt FROM ai_generation_history WHERE id = " + id), kPrompt);

  auto row = ok("ai_get_generation", {{"tenantId", m.tenant_id}, {"generationId", result["generation_id"]}});
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["result"], "Dear {{first_name}},\n\nWe can help.");
  EXPECT_EQ(row["tokens_used"], 321);
  EXPECT_EQ(row["letter_type"], "dui");
  EXPECT_EQ(row["error_message"], nullptr);

  // Another tenant's member sees nothing of it.
  test_support::sign_in(other.subject);
  // The foreign tenant id is passed on purpose. The answer is null rather than an error, the same
  // as for an id that does not exist, so the caller cannot tell the two apart.
  EXPECT_EQ(ok("ai_get_generation", {{"tenantId", m.tenant_id}, {"generationId", result["generation_id"]}}), nullptr);
  EXPECT_EQ(ok("ai_get_history", {{"tenantId", m.tenant_id}}), Json::array());
}

// Covers what happens to the prompt and the template id before the request is sent.
// `validate_prompt` by itself refuses a blank prompt, yet the command accepts one, because the
// fallback text takes its place.
TEST_F(Letters, PromptRulesLetterTypesAndTheBlankFallback) {
  auto m = ai_fixture::add_member();
  test_support::sign_in(m.subject);
  // Refused prompts write no row and make no call.
  EXPECT_EQ(error("ai_generate_letter", request("too short")), "Prompt is too short");
  // One character over the limit of 10000, so this pins the boundary itself.
  EXPECT_EQ(error("ai_generate_letter", request(std::string(10001, 'x'))), "Prompt is too long (max 10000 characters)");
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_EQ(value("SELECT count(*) FROM ai_generation_history WHERE tenant_id = $1", db::pg::Params().add(m.tenant_id)), "0");

  // Blank: the "dui" template is sent and stored; no template id is "custom", an empty one stays empty.
  auto blank = ok("ai_generate_letter", request(" \n\t ", nullptr, "Civil"));
  // The body holds the prompt as a JSON string with its newlines escaped, so the search uses the
  // dumped form. The raw text would not be found. The case type "Civil" does not switch the
  // fallback to the civil template.
  EXPECT_NE(fake.requests().back().body.find(codec::dump(Json(std::string(ai::fallback_prompt())))), std::string::npos);
  auto id = std::to_string(blank["generation_id"].get<std::int64_t>());
  EXPECT_EQ(value("SELECT prompt FROM ai_generation_history WHERE id = " + id), std::string(ai::fallback_prompt()));
  EXPECT_EQ(value("SELECT letter_type FROM ai_generation_history WHERE id = " + id), "custom");
  auto empty_type = ok("ai_generate_letter", request(kPrompt, ""));
  EXPECT_EQ(value("SELECT letter_type FROM ai_generation_history WHERE id = " +
                  std::to_string(empty_type["generation_id"].get<std::int64_t>())),
            "");
  // The case type changes nothing in the request.
  ok("ai_generate_letter", request(kPrompt, "x", "Traffic"));
  ok("ai_generate_letter", request(kPrompt, "x", "Civil"));
  auto sent = fake.requests();
  // Compares the last two bodies, sent with "Traffic" and "Civil" and otherwise equal arguments.
  // The earlier calls of this test are also in the list, hence the indexing from the end.
  EXPECT_EQ(sent[sent.size() - 1].body, sent[sent.size() - 2].body);
}

// A generation that fails must still close its row: the command's error and the stored
// `error_message` carry the same text, and `result` stays NULL. The cases cover HTTP errors,
// unusable bodies, foreign encodings and refusals.
TEST_F(Letters, FailuresLeaveAFailedRowWithTheSameText) {
  auto m = ai_fixture::add_member();
  test_support::sign_in(m.subject);
  struct Case {
    ChatReply reply;
    std::string text;
  } cases[] = {
      {ChatReply::with(500, "upstream <b>down</b>", "text/html"), "API error: Status 500 Internal Server Error: upstream <b>down</b>"},
      {ChatReply::with(200, R"({"choices":[]})"), "Empty response from AI"},
      {ChatReply::with(200, "{oops"), "Request error: Failed to parse response: error decoding response body"},
      // A Latin-1 page is stored as the text it shows, not refused by the UTF-8 database.
      {ChatReply::with(503, "Dienst \xfc" "berlastet", "text/html; charset=iso-8859-1"),
       "API error: Status 503 Service Unavailable: Dienst \u00fc" "berlastet"},
      {ChatReply::with(502, "gateway \xff\xfe", "text/plain"), "API error: Status 502 Bad Gateway: gateway \ufffd\ufffd"},
      // A refusal beside an empty content is a refusal, not an empty letter.
      {ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"","refusal":"I can't help with that."}}]})"),
       "API error: The AI service refused the request: I can't help with that."},
  };
  // All cases run for one member, so failed rows pile up. The query takes the highest id to look
  // at the row of the current case.
  for (const auto& c : cases) {
    fake.script({c.reply});
    EXPECT_EQ(error("ai_generate_letter", request(kPrompt, "civil")), c.text);
    EXPECT_EQ(value("SELECT status || '|' || error_message || '|' || (result IS NULL) FROM ai_generation_history "
                    "WHERE tenant_id = $1 ORDER BY id DESC LIMIT 1",
                    db::pg::Params().add(m.tenant_id)),
              "failed|" + c.text + "|true");
  }
  // Without usage the row completes with 0 tokens.
  fake.script({ChatReply::with(200, R"({"choices":[{"index":0,"message":{"role":"a","content":""}}]})")});
  auto done = ok("ai_generate_letter", request(kPrompt));
  EXPECT_EQ(done["tokens_used"], 0);
  // An empty content with no refusal beside it counts as a finished letter, unlike the last case
  // of the table above.
  EXPECT_EQ(done["content"], "");

  // An unreachable service also ends the row, as failed.
  ::setenv("AI_API_URL", "http://127.0.0.1:1/v1/chat/completions", 1);
  auto text = error("ai_generate_letter", request(kPrompt));
  // Just the prefix is checked, because the rest is the transport's own wording and may differ
  // between systems.
  EXPECT_TRUE(text.starts_with("Request error: ")) << text;
  // Counts over every row this test made, so it also catches an earlier case that left its row
  // pending.
  EXPECT_EQ(value("SELECT count(*) FROM ai_generation_history WHERE tenant_id = $1 AND status = 'pending'",
                  db::pg::Params().add(m.tenant_id)),
            "0");
}

// The database itself is made to refuse the update that ends a row. One refusal is healed by the
// second attempt; two leave the row pending. After a failed API call the caller still gets the API
// error, but a letter whose row could not be completed is answered with the database error.
TEST_F(Letters, ARefusedStatusWriteIsTriedOnceMoreAndLogged) {
  auto m = ai_fixture::add_member();
  test_support::sign_in(m.subject);
  // The first `refusals` final-state updates of this tenant's rows are refused.
  exec("CREATE TABLE IF NOT EXISTS refusal_limit (n int)");
  // A sequence does the counting because `nextval` is not rolled back. A counter kept in a table
  // would lose its increment when the exception undoes the update, and the trigger would then
  // refuse forever.
  exec("CREATE SEQUENCE IF NOT EXISTS refused_outcomes");
  exec("CREATE OR REPLACE FUNCTION refuse_outcome() RETURNS trigger AS $$ BEGIN "
       "IF nextval('refused_outcomes') <= (SELECT n FROM refusal_limit) THEN "
       "RAISE EXCEPTION 'outcome refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
  // Fires on updates alone, so inserting the pending row still works. The WHEN clause keeps other
  // tenants' updates from being refused or from using up a number of the sequence.
  exec("CREATE TRIGGER refuse_outcome BEFORE UPDATE ON ai_generation_history FOR EACH ROW "
       "WHEN (NEW.tenant_id = '" + m.tenant_id + "') EXECUTE FUNCTION refuse_outcome()");
  struct Case {
    ChatReply reply;
    // With 1, the first update draws 1, and 1 <= 1 is refused; the retry draws 2 and passes. With
    // 2, both attempts are refused and no third follows.
    int refusals;
    std::string answer;  // the command's error, or empty for a letter
    std::string row;     // status of the row afterwards
    std::vector<std::string> logged;
  } cases[] = {
      {ChatReply::with(500, "down", "text/plain"), 1, "API error: Status 500 Internal Server Error: down", "failed",
       {"not written, retrying: Database error: outcome refused"}},
      {ChatReply::with(500, "down", "text/plain"), 2, "API error: Status 500 Internal Server Error: down", "pending",
       {"not written, retrying", "stays pending: status \"failed\" not written: Database error: outcome refused"}},
      {ChatReply::completion("Dear {{first_name}},"), 1, "", "completed", {"status \"completed\" not written, retrying"}},
      {ChatReply::completion("Dear {{first_name}},"), 2, "Database error: outcome refused", "pending",
       {"stays pending: status \"completed\" not written"}},
  };
  for (const auto& c : cases) {
    // The next `nextval` gives 1 again, so each case starts its count afresh. Without this, the
    // numbers drawn by earlier cases would already exceed the limit and nothing would be refused.
    exec("ALTER SEQUENCE refused_outcomes RESTART");
    exec("DELETE FROM refusal_limit");
    exec("INSERT INTO refusal_limit VALUES ($1)", db::pg::Params().add(c.refusals));
    fake.script({c.reply});
    // Capturing starts right before the call and ends right after it, so `err` holds the log
    // output of this case and not that of the one before.
    testing::internal::CaptureStderr();
    // Calls the dispatcher directly because the table mixes successes and errors. An error body is
    // a JSON string, which is why the expected answer is dumped before it is compared.
    auto r = d.call("ai_generate_letter", codec::dump(request(kPrompt)));
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.answer.empty()) {
      EXPECT_TRUE(r.ok) << r.body;
    } else {
      EXPECT_EQ(r.body, codec::dump(Json(c.answer)));
    }
    EXPECT_EQ(value("SELECT status FROM ai_generation_history WHERE tenant_id = $1 ORDER BY id DESC LIMIT 1",
                    db::pg::Params().add(m.tenant_id)),
              c.row)
        << c.refusals << " " << c.reply.body;
    for (const auto& line : c.logged) EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
  }
  // The trigger lives in the database and would outlast the test. CREATE TRIGGER fails if the name
  // is already taken on the table, so a leftover would break the next run on the same database.
  exec("DROP TRIGGER refuse_outcome ON ai_generation_history");
}

TEST_F(Letters, NulCharactersOfTheLetterAreNeitherShownNorStored) {
  auto m = ai_fixture::add_member();
  test_support::sign_in(m.subject);
  // The length is given because a plain C string would end at the first NUL. The 23 bytes are the
  // 20 visible characters, the two written NULs and the literal's own terminator, so NULs are
  // tested both inside and at the end.
  fake.script({ChatReply::completion(std::string("Dear\0 {{first_name}},\0", 23), 9)});
  auto r = ok("ai_generate_letter", request(kPrompt));
  EXPECT_EQ(r["content"], "Dear {{first_name}},");
  auto row = ok("ai_get_generation", {{"tenantId", m.tenant_id}, {"generationId", r["generation_id"]}});
  EXPECT_EQ(row["status"], "completed");
  // PostgreSQL text cannot hold a NUL character, so the letter has to be stripped before the
  // update for the row to complete at all.
  EXPECT_EQ(row["result"], "Dear {{first_name}},");
}

TEST_F(Letters, SignedOutOrUnconfiguredWritesNothing) {
  auto m = ai_fixture::add_member();
  EXPECT_EQ(error("ai_generate_letter", request(kPrompt)), "Not authenticated");
  EXPECT_EQ(error("ai_get_history", {{"tenantId", m.tenant_id}}), "Not authenticated");
  test_support::sign_in(m.subject);
  ::unsetenv("AI_MODEL");
  EXPECT_EQ(error("ai_generate_letter", request(kPrompt)), "AI_MODEL not configured");
  ::setenv("AI_MODEL", "letter-model", 1);
  // Only the gender model missing does not stop letters.
  ::unsetenv("AI_SECOND_MODEL");
  ok("ai_generate_letter", request(kPrompt));
  // The single row belongs to the successful call just above. The signed-out call and the one
  // without a model therefore left nothing behind, not even a failed row.
  EXPECT_EQ(value("SELECT count(*) FROM ai_generation_history WHERE tenant_id = $1", db::pg::Params().add(m.tenant_id)), "1");
  // A request without its case type is malformed.
  auto malformed = error("ai_generate_letter", {{"tenantId", "t"}, {"request", Json::object()}});
  EXPECT_NE(malformed.find("missing field `case_type`"), std::string::npos) << malformed;
}

// Rows are inserted directly, since the command would not produce a missing status or a missing
// time. Together they make 27: 25 dated in January, one in February without a status and one
// without a time.
TEST_F(Letters, HistoryIsNewestFirstLimitedAndReadsOddRows) {
  auto m = ai_fixture::add_member();
  test_support::sign_in(m.subject);
  // `created_at` takes the text as given, and an empty optional is written as NULL.
  auto insert = [&](std::string created, std::optional<std::string> status) {
    users_fixture::exec("INSERT INTO ai_generation_history (tenant_id, prompt, status, created_at) VALUES ($1, $2, $3, $4)",
                        db::pg::Params().add(m.tenant_id).add("p " + created).add(status).add(created));
  };
  for (int i = 0; i < 25; ++i) insert(fmt::format("2025-01-{:02} 10:00:00", i + 1), "completed");
  insert("2025-02-01 10:00:00", std::nullopt);  // no status
  users_fixture::exec("INSERT INTO ai_generation_history (tenant_id, prompt, status, created_at) VALUES ($1, 'x', 'pending', NULL)",
                      db::pg::Params().add(m.tenant_id));

  auto all = ok("ai_get_history", {{"tenantId", "whatever"}, {"offset", 5}});
  // The offset of 5 has no effect: the list still begins with the very first row. With no limit
  // given, 20 of the 27 rows come back.
  ASSERT_EQ(all.size(), 20u);
  // The database sorts a missing time first in descending order.
  EXPECT_EQ(all[0]["created_at"], "");
  EXPECT_EQ(all[0]["status"], "pending");
  EXPECT_EQ(all[1]["created_at"], "2025-02-01 10:00:00");
  EXPECT_EQ(all[1]["status"], "unknown");
  EXPECT_EQ(all[2]["created_at"], "2025-01-25 10:00:00");
  std::vector<std::string> keys;
  for (const auto& [key, v] : all[1].items()) keys.push_back(key);
  // Key order is part of the answer's format, so the names are compared as a sequence and not as a
  // set.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "prompt", "result", "tokens_used", "letter_type", "status",
                                            "error_message", "created_at"}));
  EXPECT_EQ(all[1]["result"], nullptr);
  EXPECT_EQ(all[1]["tokens_used"], nullptr);
  EXPECT_EQ(ok("ai_get_history", {{"tenantId", "t"}, {"limit", 3}}).size(), 3u);
  // A null limit behaves like an absent one, while 0 below is taken literally and gives an empty
  // list.
  EXPECT_EQ(ok("ai_get_history", {{"tenantId", "t"}, {"limit", nullptr}}).size(), 20u);
  EXPECT_EQ(ok("ai_get_history", {{"tenantId", "t"}, {"limit", 0}}), Json::array());
  // A limit above the row count returns everything, so the last entry is the oldest row.
  EXPECT_EQ(ok("ai_get_history", {{"tenantId", "t"}, {"limit", 100}}).back()["created_at"], "2025-01-01 10:00:00");
  // A negative limit is passed on and refused by PostgreSQL, not replaced by the default.
  EXPECT_TRUE(error("ai_get_history", {{"tenantId", "t"}, {"limit", -1}}).starts_with("Database error: ")) ;
  EXPECT_EQ(ok("ai_get_generation", {{"tenantId", "t"}, {"generationId", 2147483000}}), nullptr);
  // An id of the wrong JSON type is an error that names the argument, whereas an unknown number
  // above is answered with null.
  EXPECT_NE(error("ai_get_generation", {{"tenantId", "t"}, {"generationId", "7"}}).find("generationId"), std::string::npos);
}

TEST_F(Letters, HistoryTimesAreRfc3339InUtc) {
  auto m = ai_fixture::add_member();
  test_support::sign_in(m.subject);
  fake.set_default(ChatReply::completion("Dear reader", 3));
  const auto generated = ok("ai_generate_letter", request(kPrompt))["generation_id"];
  // Accepts no fraction, or one of exactly 3, 6 or 9 digits, and requires the offset as `+00:00`
  // rather than `Z`.
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  const auto made = ok("ai_get_generation", {{"tenantId", m.tenant_id}, {"generationId", generated}})["created_at"];
  EXPECT_TRUE(std::regex_match(made.get<std::string>(), shape)) << made;
  // The stored text equals the answered one, so new rows are already written in the final form and
  // need no conversion on reading.
  EXPECT_EQ(value("SELECT created_at FROM ai_generation_history WHERE id = " + std::to_string(generated.get<std::int64_t>())),
            made.get<std::string>());

  // Rows of the earlier writer hold the database's text of CURRENT_TIMESTAMP, in the zone of
  // the session that wrote them; other texts are answered as stored.
  const std::pair<std::string, std::string> cases[] = {
      {"2026-12-15 21:24:27.447983+00", "2026-12-15T21:24:27.447983+00:00"},
      {"2026-12-15 23:24:27.5+02", "2026-12-15T21:24:27.500+00:00"},
      {"2026-12-15 15:39:27-05:45", "2026-12-15T21:24:27+00:00"},
      {"2026-01-01 02:10:00+05:30", "2025-12-31T20:40:00+00:00"},
      {"2026-12-15 22:17:55+00:53:28", "2026-12-15T21:24:27+00:00"},
      {"2025-02-01 10:00:00", "2025-02-01 10:00:00"},
      {"2026-02-30 10:00:00+00", "2026-02-30 10:00:00+00"},
      {"2026-12-15 21:24:27.+00", "2026-12-15 21:24:27.+00"},
      {"2026-12-15 21:24:27+00:", "2026-12-15 21:24:27+00:"},
      {"2026-12-15 21:24:27.1234567891+00", "2026-12-15 21:24:27.1234567891+00"},
      {"yesterday", "yesterday"},
  };
  // The stored time doubles as the prompt (`$2` is used twice), which gives every row a key for
  // finding it again in the history.
  for (const auto& [stored, answered] : cases)
    exec("INSERT INTO ai_generation_history (tenant_id, prompt, status, created_at) VALUES ($1, $2, 'completed', $2)",
         db::pg::Params().add(m.tenant_id).add(stored));
  exec("INSERT INTO ai_generation_history (tenant_id, prompt, status) VALUES ($1, 'column default', 'completed')",
       db::pg::Params().add(m.tenant_id));
  std::map<std::string, std::string> shown;
  for (const auto& row : ok("ai_get_history", {{"tenantId", m.tenant_id}, {"limit", 100}}))
    shown[row["prompt"].get<std::string>()] = row["created_at"].get<std::string>();
  // For example, 15:39:27-05:45 plus 5:45 is 21:24:27 UTC, and 02:10 at +05:30 falls on 20:40 of
  // the previous day, here also the previous year. A fraction of .5 is padded to .500. Texts that
  // do not parse, such as 30 February, a bare dot or ten fraction digits, come back unchanged.
  for (const auto& [stored, answered] : cases) EXPECT_EQ(shown[stored], answered) << stored;
  // This row left its time to the column default, which must be shown in the same shape as the
  // times the command writes.
  EXPECT_TRUE(std::regex_match(shown["column default"], shape)) << shown["column default"];
}

// No member is added or signed in here, so these commands must answer without a session.
TEST_F(Letters, TemplatesAndPlaceholdersNeedNoUser) {
  auto prompts = ok("ai_get_default_prompts");
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_EQ(prompts[0]["id"], "dui");
  EXPECT_EQ(prompts[3]["id"], "civil");
  EXPECT_EQ(ok("ai_get_placeholders").size(), 16u);
  // A null case type gives the same 16 entries as leaving it out; "LT" selects the shorter civil
  // list.
  EXPECT_EQ(ok("ai_get_placeholders", {{"caseType", nullptr}}).size(), 16u);
  EXPECT_EQ(ok("ai_get_placeholders", {{"caseType", "LT"}}).size(), 14u);
  EXPECT_NE(error("ai_get_placeholders", {{"caseType", 5}}).find("caseType"), std::string::npos);
}

}  // namespace
