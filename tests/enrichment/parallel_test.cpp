// enrich_leads_parallel and its pipeline: pacing, in-flight bound, set-aside rules, retry
// rounds, the breaker, events, marks and usage.
#include "core/uuid.h"
#include "enrich_fixture.h"

#include "enrichment/pipeline.h"

namespace {

using enrich_fixture::Defendant;
using enrich_fixture::WebFunction;
using Reply = WebFunction::Reply;
using std::chrono::milliseconds;

class ParallelEnrichment : public enrich_fixture::RunTest {
 protected:
  kv::Result<records::EnrichmentComplete> run(const std::vector<std::string>& ids,
                                              const enrichment::ExecutorConfig& config) {
    auto state = app.state<AppState>();
    return enrichment::run_enrichment_pipeline(member.tenant_id, member.user_id, ids, "whitepages", state->app_db,
                                               state->leads_db, config, app, {enrich_fn.url(), "test-key"});
  }
  static enrichment::ExecutorConfig fast() {
    enrichment::ExecutorConfig c;
    c.requests_per_second = 1000;
    c.retry_backoff_ms = 100;
    return c;
  }
};

TEST_F(ParallelEnrichment, PacesAtTwoPerSecondWithThreeInFlight) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(claim(enrich_fixture::add_lead()));
  auto reply = WebFunction::success_reply(WebFunction::Kind::Enrichment);
  reply.delay = milliseconds(2000);
  enrich_fn.set_default(reply);
  const auto called = std::chrono::steady_clock::now();
  auto r = ok("enrich_leads_parallel", ids_arg(ids));
  EXPECT_EQ(codec::dump(r), R"({"total":6,"successful":6,"failed":0,"results":[]})");
  auto arrivals = enrich_fn.arrivals();
  ASSERT_EQ(arrivals.size(), 6u);
  // At two a second the k-th request (from 0) starts no sooner than (k + 1) x 500 ms after the
  // run's limiter was made, and with three in flight the fourth on start only once an earlier
  // answer came back, 2 s after that one arrived. A request arrives after it starts, so both
  // floors hold however late a loaded machine delivers it; gaps between two arrivals do not.
  for (std::size_t k = 0; k < arrivals.size(); ++k) {
    EXPECT_GE(arrivals[k].at - called, milliseconds(500 * (static_cast<int>(k) + 1))) << k;
    if (k >= 3) EXPECT_GE(arrivals[k].at - arrivals[k - 3].at, reply.delay) << k;
  }
  // The sixth starts about 3.5 s after the call; at one a second it could start no sooner than
  // 6 s after it (the floor above at 1000 ms a step), however fast the machine.
  EXPECT_LT(arrivals.back().at - called, milliseconds(6000));
  EXPECT_EQ(enrich_fn.max_open(), 3u);
  for (const auto& id : ids) EXPECT_TRUE(flag(id, "enriched"));
  EXPECT_EQ(usage("enrichment"), 6);

  auto events = drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "enrichment:progress");
  EXPECT_EQ(codec::dump(events.front().payload),
            R"({"total":6,"completed":0,"successful":0,"failed":0,"skipped":0,"retried":0,"rate_limited":false})");
  EXPECT_EQ(named(events, "enrichment:progress").size(), 7u);
  EXPECT_EQ(events.back().name, "enrichment:complete");
  EXPECT_EQ(events.back().payload["successful"], 6);
  EXPECT_EQ(events.back().payload["quota_consumed"], 6);
}

TEST_F(ParallelEnrichment, SetAsideRulesAndTotals) {
  auto other = claimed_fixture::add_member();
  auto ready = claim(enrich_fixture::add_lead());
  auto done = claim(enrich_fixture::add_lead(), true);
  auto nameless = claim(enrich_fixture::add_lead({.first = std::nullopt, .last = " "}));
  auto foreign = claim(enrich_fixture::add_lead(), false, other.tenant_id, other.user_id);
  auto unknown = core::random_uuid();
  auto r = ok("enrich_leads_parallel", ids_arg({ready, done, nameless, foreign, unknown, ready}));
  EXPECT_EQ(codec::dump(r), R"({"total":6,"successful":1,"failed":0,"results":[]})");
  EXPECT_EQ(enrich_fn.count(), 1u);
  auto events = drain();
  EXPECT_EQ(events.front().payload["total"], 3);
  EXPECT_EQ(events.back().payload["total"], 6);
  EXPECT_EQ(events.back().payload["skipped"], 2);
  EXPECT_EQ(events.back().payload["quota_consumed"], 1);
  EXPECT_FALSE(flag(nameless, "enriched"));
  EXPECT_FALSE(flag(foreign, "enriched"));

  // Nothing ready and nothing listed: no request, no usage, every count 0.
  auto empty = ok("enrich_leads_parallel", ids_arg({}));
  EXPECT_EQ(codec::dump(empty), R"({"total":0,"successful":0,"failed":0,"results":[]})");
  EXPECT_EQ(usage("enrichment"), 1);
}

TEST_F(ParallelEnrichment, RetryRoundsBackOffAndCountLeadsByTheirLastOutcome) {
  auto flaky = claim(enrich_fixture::add_lead());
  auto dead = claim(enrich_fixture::add_lead());
  auto gone = claim(enrich_fixture::add_lead());
  // Arrival order is the run's ready order, so answer by the body's defendant instead.
  enrich_fn.set_default({503, "busy"});
  std::vector<Reply> script(10, Reply{503, "busy"});
  script[0] = {404, "no such"};  // the first lead sent: final on the first pass
  script[3] = WebFunction::success_reply(WebFunction::Kind::Enrichment);  // round 0, first retry
  enrich_fn.script(script);
  auto summary = run({flaky, dead, gone}, fast());
  ASSERT_TRUE(summary.has_value()) << summary.error().text;
  // One lead 404 (final), one succeeded in round 0, one failed four times.
  EXPECT_EQ(summary->successful, 1u);
  EXPECT_EQ(summary->failed, 2u);
  EXPECT_EQ(summary->retried, 2u + 1u + 1u);
  EXPECT_EQ(summary->quota_consumed, 2u);
  EXPECT_EQ(enrich_fn.count(), 3u + 4u);
  auto arrivals = enrich_fn.arrivals();
  // Sleeps of 100, 200 and 400 ms before the rounds. A round starts only after the answer to
  // the request before it, so each floor holds under any load. The rounds take far less than
  // the 1.5 s + 3 s of the default back-off.
  const std::pair<std::size_t, int> sleeps[] = {{3, 100}, {5, 200}, {6, 400}};
  for (auto [i, ms] : sleeps) EXPECT_GE(arrivals[i].at - arrivals[i - 1].at, milliseconds(ms)) << i;
  EXPECT_LT(arrivals[6].at - arrivals[2].at, milliseconds(4500));
  int marked = 0;
  for (const auto& id : {flaky, dead, gone}) marked += flag(id, "enriched");
  EXPECT_EQ(marked, 2);
  auto progress = named(drain(), "enrichment:progress");
  EXPECT_EQ(progress.back().payload["retried"], 4);
  EXPECT_EQ(progress.back().payload["successful"], 1);
  EXPECT_EQ(progress.back().payload["failed"], 2);
}

TEST_F(ParallelEnrichment, NeverReachedIsNotFinal) {
  auto id = claim(enrich_fixture::add_lead());
  auto state = app.state<AppState>();
  auto config = fast();
  config.max_retry_rounds = 1;
  auto summary = enrichment::run_enrichment_pipeline(member.tenant_id, member.user_id, {id}, "whitepages",
                                                     state->app_db, state->leads_db, config, app,
                                                     {"http://127.0.0.1:9/fn", "test-key"});
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->failed, 1u);
  EXPECT_EQ(summary->retried, 1u);
  EXPECT_EQ(summary->quota_consumed, 0u);
  EXPECT_FALSE(flag(id, "enriched"));
  EXPECT_EQ(usage("enrichment"), 0);
}

TEST_F(ParallelEnrichment, BreakerStopsSendingAfterTenRateLimits) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(claim(enrich_fixture::add_lead()));
  enrich_fn.set_default({429, "slow down"});
  testing::internal::CaptureStderr();
  auto summary = run(ids, fast());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary.has_value());
  EXPECT_GE(enrich_fn.count(), 10u);
  EXPECT_LE(enrich_fn.count(), 13u);
  EXPECT_NE(err.find("Circuit breaker tripped \u2014 aborting remaining tasks\n"), std::string::npos);
  EXPECT_NE(err.find("RateLimiter: 5 consecutive 429s"), std::string::npos);
  EXPECT_EQ(summary->retried, 0u);
  EXPECT_EQ(summary->quota_consumed, 0u);
  auto events = drain();
  auto limited = named(events, "enrichment:rate-limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_GE(limited[0].payload.get<int>(), 10);
  EXPECT_TRUE(named(events, "enrichment:progress").back().payload["rate_limited"].get<bool>());
  EXPECT_EQ(usage("enrichment"), 0);
}

TEST_F(ParallelEnrichment, TheBreakerAlsoStopsARetryRoundPartWay) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(claim(enrich_fixture::add_lead()));
  // The first pass fails retryably without 429s; the retries then meet nothing but 429s.
  enrich_fn.script(std::vector<Reply>(12, Reply{503, "busy"}));
  enrich_fn.set_default({429, "slow down"});
  testing::internal::CaptureStderr();
  auto summary = run(ids, fast());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary.has_value()) << summary.error().text;
  EXPECT_EQ(enrich_fn.count(), 12u + 10u) << "no request once the tenth 429 opened the breaker";
  EXPECT_EQ(summary->retried, 10u);
  EXPECT_NE(err.find("Circuit breaker tripped \u2014 aborting remaining retries\n"), std::string::npos) << err;
  EXPECT_EQ(summary->quota_consumed, 0u);
  for (const auto& id : ids) EXPECT_FALSE(flag(id, "enriched"));
  auto limited = named(drain(), "enrichment:rate-limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].payload.get<int>(), 10);
}

TEST_F(ParallelEnrichment, RedirectsAndEmptyNotModifiedAnswersMayPassLater) {
  struct Case {
    Reply reply;
    const char* what;
  } cases[] = {
      {{302, "<a href=\"/elsewhere\">moved</a>", {}, "text/html"}, "302"},
      {{301, "", {}, "text/plain"}, "301 without a body"},
      {{304, ""}, "304"},
  };
  auto config = fast();
  config.max_retry_rounds = 1;
  for (const auto& c : cases) {
    enrich_fn.set_default(c.reply);
    auto id = claim(enrich_fixture::add_lead());
    const auto sent = enrich_fn.count();
    auto summary = run({id}, config);
    ASSERT_TRUE(summary.has_value()) << c.what;
    EXPECT_EQ(enrich_fn.count() - sent, 2u) << c.what << ": sent again in the retry round";
    EXPECT_EQ(summary->failed, 1u) << c.what;
    EXPECT_EQ(summary->quota_consumed, 0u) << c.what;
    EXPECT_FALSE(flag(id, "enriched")) << c.what;
  }
  EXPECT_EQ(usage("enrichment"), 0);
}

TEST_F(ParallelEnrichment, AFailedMarkIsTheRunsErrorAndNoCompletionFollows) {
  auto id = claim(enrich_fixture::add_lead());
  users_fixture::exec(
      "CREATE OR REPLACE FUNCTION refuse_enriched() RETURNS trigger AS $$ BEGIN "
      "IF NEW.enriched THEN RAISE EXCEPTION 'marks refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
  users_fixture::exec("CREATE TRIGGER refuse_enriched BEFORE UPDATE ON claimed_leads FOR EACH ROW "
                      "WHEN (NEW.tenant_id = '" + member.tenant_id + "') EXECUTE FUNCTION refuse_enriched()");
  auto text = error("enrich_leads_parallel", ids_arg({id}));
  users_fixture::exec("DROP TRIGGER refuse_enriched ON claimed_leads");
  EXPECT_EQ(text.rfind("Failed to batch-mark enriched: ", 0), 0u) << text;
  EXPECT_EQ(usage("enrichment"), 0);
  auto events = drain();
  EXPECT_TRUE(named(events, "enrichment:complete").empty());
  EXPECT_EQ(named(events, "enrichment:progress").size(), 2u);
}

TEST_F(ParallelEnrichment, FoundContactDataIsWhatValidationSendsNext) {
  auto id = claim(enrich_fixture::add_lead({.street = std::nullopt}));
  ok("enrich_leads_parallel", ids_arg({id}));
  auto checked = ok("validate_addresses_parallel", ids_arg({id}));
  EXPECT_EQ(checked["deliverable"], 1);
  ASSERT_EQ(validate_fn.count(), 1u);
  auto body = codec::Json::parse(validate_fn.arrivals()[0].body);
  EXPECT_EQ(body["street"], "9 Found Rd");
  EXPECT_EQ(body["city"], "Pittsburgh");
}

}  // namespace
