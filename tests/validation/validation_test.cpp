// validate_address, validate_addresses_bulk and validate_addresses_parallel against the
// stand-in web function and real databases.
#include "../enrichment/enrich_fixture.h"

#include <thread>

#include "commands/organizations.h"
#include "core/uuid.h"
#include "support/invoke.h"
#include "validation/pipeline.h"

namespace {

using enrich_fixture::Defendant;
using enrich_fixture::WebFunction;
using Reply = WebFunction::Reply;

class Validation : public enrich_fixture::RunTest {};

TEST_F(Validation, RequestBodyByteForByte) {
  // Without a city of its own the lead is sent with its docket city.
  auto with_person = enrich_fixture::add_lead({.city = std::nullopt, .docket_city = "Docketville"});
  auto id = claim(with_person, true);
  ok("validate_address", id_arg(id));
  // Compared as text, not as parsed JSON, so the order of the keys, the absence of spaces and the
  // unquoted person_id are fixed too.
  EXPECT_EQ(validate_fn.arrivals().back().body,
            R"({"api_key":"test-key","city":"Docketville","person_id":)" + std::to_string(with_person) +
                R"(,"state":"PA","street":"1 Main St","zip":"16501"})");
  EXPECT_EQ(validate_fn.arrivals().back().header("Content-Type"), "application/json");
}

TEST_F(Validation, SingleValidationAnswersAndRefusals) {
  struct SingleCase {
    Defendant d;
    std::optional<bool> enriched;
    Reply reply;
    std::string error;  // prefix of the command's error, or empty
    std::string status;
    bool deliverable = false;
    bool success = true;
    bool sent = true;
    // Doubles as the expected validated flag: in these cases a lead is marked exactly when a unit
    // is charged.
    bool charged = true;
  };
  // The status may come wrapped in "body" or at the top level, and is matched with its letter
  // case: "Deliverable" does not count as deliverable. A reply without a status becomes "error"
  // but is still marked and charged, while a 503 or broken JSON fails the command and costs
  // nothing. An empty city is refused even with a docket city present. The last lead is served
  // from its stored validation, without a request or a street, and is charged all the same; its
  // missing deliverable value reads as undeliverable.
  const SingleCase cases[] = {
      {{}, true, WebFunction::success_reply(WebFunction::Kind::Validation), "", "deliverable", true},
      {{}, true, {200, R"({"body":{"status":"deliverable_needs_unit"}})"}, "", "deliverable_needs_unit", true},
      {{}, true, {200, R"({"status":"Deliverable"})"}, "", "Deliverable", false},
      {{}, true, {200, R"({"status":"error","message":"bad"})"}, "", "error", false, false},
      {{}, true, {200, "{}"}, "", "error", false, false},
      {{}, true, {503, "down"}, "Validation API error (503 Service Unavailable): down", "", false, true, true, false},
      {{}, true, {200, "[1"}, "Failed to parse validation response: ", "", false, true, true, false},
      {{}, std::nullopt, {}, "Lead must be enriched before validation. Please enrich the lead first.", "", false,
       true, false, false},
      {{.city = "", .docket_city = "Erie"}, true, {}, "No city available for validation", "", false, true, false,
       false},
      {{.street = std::nullopt, .city = std::nullopt}, true, {},
       "No street address available for validation. Lead must be enriched first.", "", false, true, false, false},
      {{.street = std::nullopt, .validated = true, .deliverable = std::nullopt}, true, {}, "", "undeliverable", false,
       true, false, true},
  };
  for (const auto& c : cases) {
    validate_fn.set_default(c.reply);
    auto id = claim(enrich_fixture::add_lead(c.d), c.enriched);
    // Both counters run on across the cases, so each case compares the difference from here.
    const auto sent = validate_fn.count();
    const auto before = usage("address_validation");
    if (c.error.empty()) {
      auto r = ok("validate_address", id_arg(id));
      EXPECT_EQ(r["status"], c.status) << c.reply.body;
      EXPECT_EQ(r["deliverable"], c.deliverable) << c.reply.body;
      EXPECT_EQ(r["success"], c.success) << c.reply.body;
      EXPECT_EQ(r["validated"], true);
      if (!c.sent) {
        EXPECT_EQ(r["message"], "Address validation retrieved from cache");
        EXPECT_EQ(r["validated_street"], "STORED ST");
      }
    } else {
      // Finding the text at position 0 makes this a prefix check, which leaves the parser's own
      // wording after "Failed to parse validation response: " open.
      EXPECT_EQ(error("validate_address", id_arg(id)).rfind(c.error, 0), 0u) << c.error;
    }
    EXPECT_EQ(validate_fn.count() - sent, c.sent ? 1u : 0u) << c.error << c.status;
    EXPECT_EQ(usage("address_validation") - before, c.charged ? 1 : 0) << c.error << c.status;
    EXPECT_EQ(flag(id, "validated"), c.charged) << c.error << c.status;
  }
}

TEST_F(Validation, BulkKeepsGoingAndCountsAnswers) {
  auto good = claim(enrich_fixture::add_lead(), true);
  auto raw = claim(enrich_fixture::add_lead(), false);
  auto other = claim(enrich_fixture::add_lead(), true);
  // Two replies are enough for four entries: `good` takes the first and `other` the second, while
  // `raw` is refused before sending and the repeated `good` is answered from storage.
  validate_fn.script({WebFunction::success_reply(WebFunction::Kind::Validation), {200, R"({"status":"error"})"}});
  // The second look at `good` reads the validation the web function stored on its person row.
  auto r = ok("validate_addresses_bulk", ids_arg({good, raw, other, good}));
  EXPECT_EQ(r["total"], 4);
  // The three are `good`, `other` and `good` again; `raw` is the failure. Both looks at `good`
  // count as deliverable, and `other` with its "error" status counts as undeliverable.
  EXPECT_EQ(r["successful"], 3);
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(r["deliverable"], 2);
  EXPECT_EQ(r["undeliverable"], 1);
  EXPECT_EQ(r["results"][1]["message"], "Lead must be enriched before validation. Please enrich the lead first.");
  EXPECT_EQ(r["results"][2]["status"], "error");
  // In a bulk result success means that the lead got an answer, so it is true even with status
  // "error", where the single command reports false.
  EXPECT_EQ(r["results"][2]["success"], true);
  EXPECT_EQ(r["results"][3]["message"], "Address validation retrieved from cache");
  EXPECT_EQ(validate_fn.count(), 2u);
  // Two requests and one answer from storage, which costs a unit as well.
  EXPECT_EQ(usage("address_validation"), 3);
  claimed_fixture::sign_out();
  // The bulk command itself still succeeds when signed out; the refusal stands in the lead's own
  // result.
  auto signed_out = ok("validate_addresses_bulk", ids_arg({good}));
  EXPECT_EQ(signed_out["results"][0]["message"], "Not authenticated");
}

TEST_F(Validation, BulkFailsOnceOnAnUnusableSettingBeforeReadingAnyLead) {
  auto id = claim(enrich_fixture::add_lead(), true);
  struct SettingCase {
    const char* name;
    const char* value;  // nullptr: unset
    std::string error;
  };
  const SettingCase cases[] = {
      {"ENRICHMENT_API_KEY", nullptr, "ENRICHMENT_API_KEY not configured"},
      {"ENRICHMENT_API_KEY", "", "ENRICHMENT_API_KEY not configured"},
      {"VALIDATION_API_URL", nullptr, "VALIDATION_API_URL not configured"},
      {"VALIDATION_API_URL", "http://validation.example/fn", "VALIDATION_API_URL must be an https URL"},
  };
  for (const auto& c : cases) {
    // Copied before the change, since setenv and unsetenv may invalidate the pointer from getenv.
    // The variable must be set at this point, as a null pointer cannot become a string.
    const std::string kept = std::getenv(c.name);
    if (c.value) ::setenv(c.name, c.value, 1);
    else ::unsetenv(c.name);
    // Two leads are given, yet one error for the whole command is expected instead of a result for
    // each. The check is not fatal, so the setting is restored below even when it fails.
    EXPECT_EQ(error("validate_addresses_bulk", ids_arg({id, id})), c.error);
    ::setenv(c.name, kept.c_str(), 1);
  }
  EXPECT_EQ(validate_fn.count(), 0u);
  EXPECT_EQ(usage("address_validation"), 0);
  EXPECT_FALSE(flag(id, "validated"));
}

TEST_F(Validation, ParallelRunMarksOnlyFinalAnswersAndChargesWhatReachedTheService) {
  auto raw = claim(enrich_fixture::add_lead(), false);
  auto streetless = claim(enrich_fixture::add_lead({.street = ""}), true);
  struct Want {
    Reply reply;
    std::string status;
    // Kept apart from `charged` because here an attempt can cost a unit and still leave the lead
    // open for another validation.
    bool marked;
    bool charged;
  };
  // The parallel run reduces statuses to deliverable or undeliverable, so "deliverable_needs_unit"
  // and "vacant" do not come back as sent. A 404 is final and marks the lead; 429, 503, 401 and
  // 302 leave it unmarked. All of them are charged, unlike a 503 in the single command.
  const Want wants[] = {
      {WebFunction::success_reply(WebFunction::Kind::Validation), "deliverable", true, true},
      {{200, R"({"status":"deliverable_needs_unit"})"}, "deliverable", true, true},
      {{200, R"({"status":"vacant"})"}, "undeliverable", true, true},
      {{404, "no"}, "error", true, true},
      {{429, "slow"}, "error", false, true},
      {{503, "down"}, "error", false, true},
      {{401, "key?"}, "error", false, true},
      // A redirect is no answer: like a 5xx, charged as an attempt and not marked.
      {{302, "moved", {}, "text/html"}, "error", false, true},
  };
  // One run per answer, so each lead meets its own reply whatever the dispatch order.
  for (const auto& w : wants) {
    validate_fn.set_default(w.reply);
    auto id = claim(enrich_fixture::add_lead(), true);
    const auto before = usage("address_validation");
    auto r = ok("validate_addresses_parallel", ids_arg({id}));
    ASSERT_EQ(r["results"].size(), 1u);
    EXPECT_EQ(r["results"][0]["status"], w.status) << w.reply.body;
    EXPECT_EQ(flag(id, "validated"), w.marked) << w.reply.body;
    EXPECT_EQ(usage("address_validation") - before, w.charged ? 1 : 0) << w.reply.body;
  }
  // The random id belongs to no lead: it counts in the total of 3 but gets no result and is not
  // among the 2 failed. The other two are refused before sending, which gives 2 skipped and no
  // quota used.
  auto r = ok("validate_addresses_parallel", ids_arg({raw, streetless, core::random_uuid()}));
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["failed"], 2);
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["message"], "Not enriched \u2014 must enrich before validating");
  EXPECT_EQ(r["results"][1]["message"], "No street address available");
  // The last event is the one wanted, as the runs in the loop above may have left theirs in the
  // same queue.
  auto done = named(drain(), "validation:complete").back().payload;
  EXPECT_EQ(done["skipped"], 2);
  EXPECT_EQ(done["quota_consumed"], 0);
}

TEST_F(Validation, ErrorTextsCutLongBodiesAndALostUsageRowIsReported) {
  // Bodies of 9000 characters must come back as their first 4096 followed by this marker.
  const std::string cut = "\u2026 [cut]";
  validate_fn.set_default({503, std::string(9000, 'x'), {}, "text/plain"});
  auto parallel = ok("validate_addresses_parallel", ids_arg({claim(enrich_fixture::add_lead(), true)}));
  // Compared inside EXPECT_TRUE so that a failure prints the length instead of two texts of over
  // 4000 characters.
  EXPECT_TRUE(parallel["results"][0]["message"] == "Server error: " + std::string(4096, 'x') + cut)
      << parallel["results"][0]["message"].get<std::string>().size();
  validate_fn.set_default({404, std::string(9000, 'y'), {}, "text/plain"});
  const std::string single = error("validate_address", id_arg(claim(enrich_fixture::add_lead(), true)));
  EXPECT_TRUE(single == "Validation API error (404 Not Found): " + std::string(4096, 'y') + cut) << single.size();

  users_fixture::exec("CREATE OR REPLACE FUNCTION refuse_usage() RETURNS trigger AS $$ BEGIN "
                      "RAISE EXCEPTION 'usage refused'; END $$ LANGUAGE plpgsql");
  // Makes the usage insert fail inside PostgreSQL while the rest of the command works. The
  // condition on the tenant lets other tenants' rows through.
  users_fixture::exec("CREATE TRIGGER refuse_usage BEFORE INSERT ON usage_events FOR EACH ROW "
                      "WHEN (NEW.tenant_id = '" + member.tenant_id + "') EXECUTE FUNCTION refuse_usage()");
  validate_fn.set_default(WebFunction::success_reply(WebFunction::Kind::Validation));
  auto id = claim(enrich_fixture::add_lead(), true);
  testing::internal::CaptureStderr();
  auto r = ok("validate_address", id_arg(id));
  const std::string err = testing::internal::GetCapturedStderr();
  // Dropped before the checks, so the trigger is gone whatever they find.
  users_fixture::exec("DROP TRIGGER refuse_usage ON usage_events");
  // Losing the usage row does not undo the validation: the caller gets the answer, the lead is
  // marked, and stderr alone tells of the loss, naming the lead and PostgreSQL's reason.
  EXPECT_EQ(r["status"], "deliverable");
  EXPECT_TRUE(flag(id, "validated"));
  EXPECT_NE(err.find("[validation] validation of claimed lead " + id + ": usage not recorded: "), std::string::npos)
      << err;
  EXPECT_NE(err.find("usage refused"), std::string::npos) << err;
}

TEST_F(Validation, UnreachableServiceIsNeitherMarkedNorCharged) {
  auto id = claim(enrich_fixture::add_lead(), true);
  auto state = app.state<AppState>();
  // Calls the pipeline directly to give it a plain http address, which the bulk command refuses as
  // a setting. The test relies on nothing listening on port 9, so the connection fails before any
  // answer.
  auto r = validation::run_validation_pipeline(member.tenant_id, member.user_id, {id}, state->app_db, state->leads_db,
                                               {}, app, {"http://127.0.0.1:9/fn", "test-key"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->results.at(0).status, "error");
  EXPECT_EQ(r->results.at(0).message.value_or("").rfind("Request failed: ", 0), 0u);
  EXPECT_FALSE(flag(id, "validated"));
  // This separates a request that got no connection, which is free, from a 503 or 429 answer,
  // which is charged as an attempt.
  EXPECT_EQ(usage("address_validation"), 0);
}

TEST_F(Validation, BreakerAnnouncesWithTheValidationEvent) {
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) ids.push_back(claim(enrich_fixture::add_lead(), true));
  validate_fn.set_default({429, "slow"});
  enrichment::ExecutorConfig config;
  // High enough that the rate limit does not slow down the 15 requests.
  config.requests_per_second = 1000;
  auto state = app.state<AppState>();
  testing::internal::CaptureStderr();
  auto r = validation::run_validation_pipeline(member.tenant_id, member.user_id, ids, state->app_db, state->leads_db,
                                               config, app, {validate_fn.url(), "test-key"});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(err.find("Validation circuit breaker tripped \u2014 aborting remaining tasks\n"), std::string::npos);
  // Aborted leads get no result, so there are fewer than 15 results while the total still counts
  // every lead given.
  EXPECT_LT(r->results.size(), 15u);
  EXPECT_EQ(r->total, 15);
  auto events = drain();
  auto limited = named(events, "validation:rate-limited");
  ASSERT_EQ(limited.size(), 1u);
  // The announced number is at least 10, so 15 leads leave some over for the abort to skip.
  EXPECT_GE(limited[0].payload.get<std::uint32_t>(), 10u);
  EXPECT_TRUE(named(events, "enrichment:rate-limited").empty());
  // The completion event is sent once even though the run was cut short.
  EXPECT_EQ(named(events, "validation:complete").size(), 1u);
}

// A command reads its user once: a bulk validation held at its first lead's mark while the user
// switches to another of their tenants goes on in the tenant it began in, and finds and marks
// every lead of it (as PostgreSQL holds them afterwards); nothing is charged to the other.
TEST_F(Validation, BulkGoesOnInTheTenantItBeganInOverASwitch) {
  commands::register_organization_commands(d);
  const std::string other = users_fixture::add_tenant("Second Firm LLC");
  users_fixture::add_member(member.user_id, member.tenant_id, "member", true);
  users_fixture::add_member(member.user_id, other, "member");
  // Their addresses are validated in the catalogue already: no request, one unit and a mark each.
  const auto first = claim(enrich_fixture::add_lead({.validated = true, .deliverable = true}), true);
  const auto second = claim(enrich_fixture::add_lead({.validated = true, .deliverable = true}), true);

  auto tx = users_fixture::pool().begin();
  ASSERT_TRUE(tx);
  std::optional<db::pg::Transaction> blocker(std::move(*tx));
  // Reads go through; the first mark waits.
  ASSERT_TRUE(blocker->exec("LOCK TABLE claimed_leads IN EXCLUSIVE MODE"));
  // Runs in the background and returns a future, leaving this thread free to switch the tenant
  // while the first mark waits.
  auto late = test_support::invoke(d, "validate_addresses_bulk", ids_arg({first, second}));
  bool waits = false;
  // Polls for up to 400 times 50 ms, 20 seconds, instead of sleeping a fixed time. The query looks
  // for an ungranted table lock in this database, so waits in other databases do not count.
  for (int i = 0; i < 400 && !waits; ++i) {
    waits = users_fixture::value("SELECT count(*)::text FROM pg_locks WHERE NOT granted AND locktype = 'relation' AND "
                                 "database = (SELECT oid FROM pg_database WHERE datname = current_database())") != "0";
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waits) << "the validation is not waiting";

  // The switch falls between the two leads: the first waits at its mark and the second has not
  // been reached, so reading the user again for it would look in the wrong tenant. The switch has
  // to finish while claimed_leads is still locked against writes.
  ok("switch_tenant", codec::dump(codec::Json{{"tenantId", other}}));
  ASSERT_TRUE(blocker->commit());
  // A time limit turns a validation that stays stuck after the lock is gone into a failure here.
  ASSERT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto reply = late.get();
  ASSERT_TRUE(reply.ok) << reply.body;
  const auto r = codec::Json::parse(reply.body);
  EXPECT_EQ(r["successful"], 2) << reply.body;
  EXPECT_EQ(r["failed"], 0) << reply.body;
  for (const auto& id : {first, second}) EXPECT_TRUE(flag(id, "validated")) << id;
  // One unit for each of the two stored validations, charged to the tenant the run began in.
  EXPECT_EQ(usage("address_validation"), 2);
  EXPECT_EQ(users_fixture::value("SELECT count(*)::text FROM usage_events WHERE tenant_id = $1",
                                 db::pg::Params().add(other)),
            "0");
}

}  // namespace
