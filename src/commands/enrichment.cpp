/*
 * Looks up contact details for claimed leads through a web function and marks those claims as
 * enriched. A claim is read from the application database under the user's tenant, its lead from
 * the leads database, and both together make one request. The single and the bulk command send
 * their requests themselves, one after another, while the parallel command hands its ids to the
 * enrichment pipeline. In the first two, usage is recorded and the claim marked only after a reply
 * has been parsed. Only the single command returns the contact details; the others answer with the
 * outcome of the batch.
 */
#include "commands/enrichment.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "commands/lanes.h"
#include "core/settings.h"
#include "db/app_db/leads.h"
#include "db/app_db/usage.h"
#include "db/leads_db/leads.h"
#include "enrichment/executor.h"
#include "enrichment/pipeline.h"
#include "enrichment/preparer.h"
#include "net/reply_body.h"
#include "net/web_function.h"

namespace commands {
namespace {

using namespace ::enrichment;

using codec::Json;

constexpr std::string_view kDefaultProvider = "whitepages";
constexpr std::chrono::seconds kRequestTimeout{45};

web_function::ClientOptions single_client_options() { return {kRequestTimeout, 5}; }

// The request of one claim, or the reason it cannot be sent (`bulk` picks the short texts).
kv::Result<EnrichmentWorkItem> work_item(const records::ClaimedLead& claim, const records::Lead& lead,
                                         const std::string& provider, bool bulk) {
  // An empty name is how a lead without a usable defendant name shows itself. The conditions are
  // the same for single and bulk calls; only the texts differ.
  std::string name = defendant_name(lead);
  if (name.empty()) return kv::fail(bulk ? "No defendant name" : "No defendant name available for enrichment");
  if (!lead.defendant_id) return kv::fail(bulk ? "No defendant_id" : "No defendant_id available for enrichment");
  // The defendant id can be dereferenced because its absence was refused just above.
  return EnrichmentWorkItem{claim.id, std::move(name), request_state(lead), request_zip(lead), provider, lead.id,
                            *lead.defendant_id};
}

kv::Result<Json> enrich_lead(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_id = TRY(in.arg<std::string>("claimedLeadId"));
  // A null provider becomes "whitepages"; any text, even empty, is passed on as given.
  auto provider = TRY(in.arg<std::optional<std::string>>("provider")).value_or(std::string(kDefaultProvider));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto& pool = *state->app_db.pool;
  // The lookup takes the tenant along with the id, and a claim it does not find is reported as
  // missing, not as a database error.
  auto claim = TRY(db::app_db::leads::get_claimed_lead(pool, claimed_lead_id, user.tenant_id));
  if (!claim) return kv::fail("Claimed lead not found");
  records::EnrichLeadResult result;
  // An enriched claim returns before any request, so calling again costs no usage. The answer then
  // carries no contact details, only the message.
  if (claim->enriched) {
    result.success = true;
    result.message = "Lead already enriched";
    return records::encode(result);
  }
  // Claim and lead live in different databases, so a claim can be found while its lead is not.
  auto lead = TRY(db::leads_db::get_lead(*state->leads_db.pool, claim->lead_id));
  if (!lead) return kv::fail("Lead not found");
  // The request and the endpoint are settled before the client exists: a lead without a name or
  // defendant id fails with nothing sent and nothing charged.
  auto item = TRY(work_item(*claim, *lead, provider, false));
  auto endpoint = TRY(enrichment_endpoint());

  web_function::Client client(single_client_options());
  auto answer = client.post_json(endpoint.url, enrichment_request_body(endpoint.api_key, item));
  // Up to the parsing of the reply, each failure returns before usage is recorded and the claim
  // marked, so the lead can be tried again.
  if (!answer) return kv::fail("Failed to call enrichment API: " + answer.error().message);
  if (answer->read_error) return kv::fail("Failed to read enrichment response: " + *answer->read_error);
  // The whole 2xx range passes: 204 gets through here and depends on whether its body parses,
  // while 302 is an error.
  if (answer->status < 200 || answer->status > 299)
    return kv::fail(
        fmt::format("Enrichment API error ({}): {}", web_function::status_text(answer->status), answer->excerpt()));
  auto reply = records::EnrichmentApiResponse::from_str(answer->body);
  if (!reply)
    return kv::fail(fmt::format("Failed to parse enrichment response: {} - {}", net::error_excerpt(reply.error()),
                                answer->excerpt()));
  auto mapped = records::EnrichmentResponse::from_api(std::move(*reply));

  // Charged for a parsed reply whatever its status says, so a lookup that found nobody counts as
  // one use too. A failure to record it is only logged, because the request has already been made.
  if (auto usage = db::app_db::usage::record_usage(pool, user.tenant_id, user.user_id, "enrichment", 1); !usage)
    fmt::print(stderr, "[enrichment] enrich_lead, claimed lead {}: usage not recorded: {}\n", claim->id,
               usage.error().text());
  // Marked whatever the reply's status, like the charge. Unlike in enrich_bulk_item, a failure
  // here ends the command with an error.
  if (auto marked = db::app_db::leads::mark_enriched(pool, claim->id, user.tenant_id); !marked)
    return kv::fail("Failed to update enriched status: " + marked.error().text());

  if (mapped.status == "success") {
    result.success = true;
    result.street = std::move(mapped.street);
    result.city = std::move(mapped.city);
    result.state = std::move(mapped.state);
    result.zip = std::move(mapped.zip);
    result.phone = std::move(mapped.phone);
    result.email = std::move(mapped.email);
    result.message = "Lead enriched successfully";
  } else {
    // The reply's own message wins; without one, a status of "pending" would read "Enrichment
    // status: pending".
    result.message = mapped.message ? std::move(mapped.message) : "Enrichment status: " + mapped.status;
  }
  return records::encode(result);
}

// One id of enrich_leads_bulk: success with its message, or failure with its message.
kv::Result<std::string> enrich_bulk_item(const AppState& state, const guard::SessionUser& user,
                                         const web_function::Client& client, const Endpoint& endpoint,
                                         const std::string& claimed_lead_id, const std::string& provider) {
  // Takes the same steps as enrich_lead, but puts database errors into this id's own text, so that
  // one bad id does not end the batch.
  auto& pool = *state.app_db.pool;
  auto claim = db::app_db::leads::get_claimed_lead(pool, claimed_lead_id, user.tenant_id);
  if (!claim) return kv::fail("Error: " + claim.error().text());
  // The result has two levels: the outer one failed if the query did, the inner one is null if the
  // tenant has no such claim.
  if (!*claim) return kv::fail("Claimed lead not found");
  // Counts as a success of the batch, without a request or a charge.
  if ((*claim)->enriched) return std::string("Already enriched");
  auto lead = db::leads_db::get_lead(*state.leads_db.pool, (*claim)->lead_id);
  if (!lead) return kv::fail("Error: " + lead.error().text());
  if (!*lead) return kv::fail("Lead not found");
  // TRY leaves only this function; the caller records the text as this id's failure and goes on
  // with the next.
  auto item = TRY(work_item(**claim, **lead, provider, true));

  auto answer = client.post_json(endpoint.url, enrichment_request_body(endpoint.api_key, item));
  if (!answer) return kv::fail("API error: " + answer.error().message);
  if (answer->read_error) return kv::fail("Response error: " + *answer->read_error);
  if (answer->status < 200 || answer->status > 299)
    return kv::fail("API error: " + web_function::status_text(answer->status));
  auto reply = records::EnrichmentApiResponse::from_str(answer->body);
  if (!reply) return kv::fail("Parse error: " + net::error_excerpt(reply.error()));
  // Marked and charged only for a 2xx reply that reads.
  if (auto usage = db::app_db::usage::record_usage(pool, user.tenant_id, user.user_id, "enrichment", 1); !usage)
    fmt::print(stderr, "[enrichment] enrich_leads_bulk, claimed lead {}: usage not recorded: {}\n", claimed_lead_id,
               usage.error().text());
  // Only logged: the item's outcome still follows the reply's status below.
  if (auto marked = db::app_db::leads::mark_enriched(pool, claimed_lead_id, user.tenant_id); !marked)
    fmt::print(stderr, "[enrichment] enrich_leads_bulk, claimed lead {}: not marked enriched: {}\n", claimed_lead_id,
               marked.error().text());
  // Read after the charge and the mark, so an id can be reported as failed although its claim is
  // now marked enriched.
  auto mapped = records::EnrichmentResponse::from_api(std::move(*reply));
  if (mapped.status == "success") return std::string("Enriched successfully");
  return kv::fail(mapped.message.value_or("Not found"));
}

// Works through the ids one after another, in the order given, and lists one result for each. An
// id given twice is read afresh the second time and, if the first pass marked it, answers "Already
// enriched" as a success.
kv::Result<Json> enrich_leads_bulk(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto provider = TRY(in.arg<std::optional<std::string>>("provider")).value_or(std::string(kDefaultProvider));
  auto user = TRY(guard::load_session_user(state->app_db));
  // Fetched once for the whole batch, so a missing endpoint fails the command before any id is
  // tried.
  auto endpoint = TRY(enrichment_endpoint());
  web_function::Client client(single_client_options());
  records::EnrichmentBatchResult result;
  // Repeated ids count each time. As each pass of the loop raises exactly one of the two counters,
  // successful and failed add up to this total.
  result.total = static_cast<std::int32_t>(ids.size());
  for (const auto& id : ids) {
    auto outcome = enrich_bulk_item(*state, user, client, endpoint, id, provider);
    if (outcome) {
      ++result.successful;
      result.results.push_back({id, true, std::move(*outcome)});
    } else {
      ++result.failed;
      result.results.push_back({id, false, std::move(outcome.error().text)});
    }
  }
  return records::encode(result);
}

// Leaves the requests to the pipeline and copies its totals; unlike the bulk command it fills in
// no results for single ids.
kv::Result<Json> enrich_leads_parallel(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  auto provider = TRY(in.arg<std::optional<std::string>>("provider")).value_or(std::string(kDefaultProvider));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto endpoint = TRY(enrichment_endpoint());
  const ExecutorConfig config;
  // A failure of the pipeline as a whole is the command's error, and no counts are returned then.
  auto summary = TRY(run_enrichment_pipeline(user.tenant_id, user.user_id, ids, provider, state->app_db,
                                             state->leads_db, config, in.app(), endpoint));
  records::EnrichmentBatchResult result;
  result.total = static_cast<std::int32_t>(summary.total);
  result.successful = static_cast<std::int32_t>(summary.successful);
  result.failed = static_cast<std::int32_t>(summary.failed);
  return records::encode(result);
}

}  // namespace

// The three commands share one lane, and each is registered as a writing command because it can
// charge usage and mark claims.
void register_enrichment_commands(shell::Dispatcher& d) {
  auto& functions = d.app().lane(kWebFunctionLaneName, kWebFunctionLane);
  d.add("enrich_lead", functions, guarded(enrich_lead));
  d.add("enrich_leads_bulk", functions, guarded(enrich_leads_bulk));
  d.add("enrich_leads_parallel", functions, guarded(enrich_leads_parallel));
}

}  // namespace commands
