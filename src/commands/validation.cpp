/*
 * Validates the address behind a claimed lead through a web function: for one id, for a list in
 * turn, or for a list handed to run_validation_pipeline. The first two share
 * validate_claimed_lead, which finds the claim in the app database, follows its lead_id to the
 * leads database, and answers from the stored result if there is one, or else posts the address.
 * Both routes pass through record_answer before a result is returned. The three commands run on
 * one lane, and the two list commands need a usable endpoint before they start on the ids.
 */
#include "commands/validation.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "commands/lanes.h"
#include "db/app_db/leads.h"
#include "db/app_db/usage.h"
#include "db/leads_db/leads.h"
#include "net/reply_body.h"
#include "records/enrichment.h"
#include "validation/pipeline.h"

namespace commands {
namespace {

using namespace ::validation;

using codec::Json;

constexpr std::chrono::seconds kRequestTimeout{45};

// The first present of the two (an empty text counts), or `missing` when that is empty or absent.
kv::Result<std::string> address_part(const std::optional<std::string>& own, const std::optional<std::string>& docket,
                                     std::string_view missing) {
  const auto& taken = own ? own : docket;
  // Only an absent own value lets the docket value in. With own "" and docket "Austin" the text
  // taken is "" and the call fails with missing; with own absent it returns "Austin".
  if (!taken || taken->empty()) return kv::fail(std::string(missing));
  return *taken;
}

// The usage unit and the mark of an answered validation.
kv::Result<void> record_answer(const AppState& state, const guard::SessionUser& user, const std::string& id) {
  // The two writes differ in weight: a usage failure is only logged and the answer stands, while a
  // failed mark is returned as an error. Usage comes first, so a unit may already be recorded when
  // the mark fails.
  if (auto usage =
          db::app_db::usage::record_usage(*state.app_db.pool, user.tenant_id, user.user_id, "address_validation", 1);
      !usage)
    fmt::print(stderr, "[validation] validation of claimed lead {}: usage not recorded: {}\n", id, usage.error().text());
  if (auto marked = db::app_db::leads::mark_validated(*state.app_db.pool, id, user.tenant_id); !marked)
    return kv::fail("Failed to update validation status: " + marked.error().text());
  return {};
}

kv::Result<records::ValidateAddressResult> validate_claimed_lead(const AppState& state,
                                                                 const std::string& claimed_lead_id) {
  auto user = TRY(guard::load_session_user(state.app_db));
  // The id passed in names the claim, not the lead. Looking it up together with the tenant id
  // makes another tenant's claim read as "Claimed lead not found".
  auto claim = TRY(db::app_db::leads::get_claimed_lead(*state.app_db.pool, claimed_lead_id, user.tenant_id));
  if (!claim) return kv::fail("Claimed lead not found");
  if (!claim->enriched) return kv::fail("Lead must be enriched before validation. Please enrich the lead first.");
  auto lead = TRY(db::leads_db::get_lead(*state.leads_db.pool, claim->lead_id));
  if (!lead) return kv::fail("Lead not found");

  records::ValidateAddressResult result;
  // A stored validation is answered without a request, yet it still records a usage unit and marks
  // this claim. A null validated flag counts as not validated and goes on to the service; a null
  // deliverable flag reads as "undeliverable".
  if (lead->defendant_address_validated.value_or(false)) {
    TRY(record_answer(state, user, claim->id));
    result.success = true;
    result.deliverable = lead->defendant_address_deliverable.value_or(false);
    result.status = result.deliverable ? "deliverable" : "undeliverable";
    result.validated_street = lead->defendant_validated_street;
    result.validated_city = lead->defendant_validated_city;
    result.validated_state = lead->defendant_validated_state;
    result.validated_zip = lead->defendant_validated_zip;
    result.validated_zip4 = lead->defendant_validated_zip4;
    result.message = "Address validation retrieved from cache";
    return result;
  }
  if (!lead->defendant_street || lead->defendant_street->empty())
    return kv::fail("No street address available for validation. Lead must be enriched first.");
  ValidationWorkItem item;
  item.claimed_lead_id = claim->id;
  item.person_id = lead->defendant_id;
  item.street = *lead->defendant_street;
  // City, state and ZIP may each come from the docket on their own, so one address can mix both
  // sources; the street above has no such fallback.
  item.city = TRY(address_part(lead->defendant_city, lead->defendant_docket_city, "No city available for validation"));
  item.state =
      TRY(address_part(lead->defendant_state, lead->defendant_docket_state, "No state available for validation"));
  item.zip = TRY(address_part(lead->defendant_zip, lead->defendant_docket_zip, "No ZIP code available for validation"));
  auto endpoint = TRY(validation_endpoint());

  web_function::Client client({kRequestTimeout, 5});
  auto answer = client.post_json(endpoint.url, validation_request_body(endpoint.api_key, item));
  if (!answer) return kv::fail("Failed to call validation API: " + answer.error().message);
  if (answer->read_error) return kv::fail("Failed to read validation response: " + *answer->read_error);
  // Only 200 to 299 goes on to parsing; a 304 ends here just as a 500 does.
  if (answer->status < 200 || answer->status > 299)
    return kv::fail(
        fmt::format("Validation API error ({}): {}", web_function::status_text(answer->status), answer->excerpt()));
  auto reply = records::ValidationApiResponse::from_str(answer->body);
  if (!reply)
    return kv::fail(fmt::format("Failed to parse validation response: {} - {}", net::error_excerpt(reply.error()),
                                answer->excerpt()));
  auto mapped = records::ValidationResponse::from_api(std::move(*reply));
  // Any reply that parses is recorded, whatever its status. If the mark fails, the call ends here
  // and the mapped result is not returned.
  TRY(record_answer(state, user, claim->id));

  // Both flags must be read before mapped.status is moved from below. "deliverable_needs_unit"
  // sets both true, "undeliverable" sets success alone, and "error" leaves both false.
  result.success = mapped.status != "error";
  result.deliverable = mapped.status == "deliverable" || mapped.status == "deliverable_needs_unit";
  result.status = std::move(mapped.status);
  result.validated_street = std::move(mapped.validated_street);
  result.validated_city = std::move(mapped.validated_city);
  result.validated_state = std::move(mapped.validated_state);
  result.validated_zip = std::move(mapped.validated_zip);
  result.validated_zip4 = std::move(mapped.validated_zip4);
  result.delivery_point = std::move(mapped.delivery_point);
  result.message = std::move(mapped.message);
  return result;
}

kv::Result<Json> validate_address(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto id = TRY(in.arg<std::string>("claimedLeadId"));
  return records::encode(TRY(validate_claimed_lead(*state, id)));
}

kv::Result<Json> validate_addresses_bulk(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  // An unset or unusable setting fails the whole list once, before any lead is read.
  TRY(validation_endpoint());
  records::ValidationBatchResult result;
  result.total = static_cast<std::int32_t>(ids.size());
  for (const auto& id : ids) {
    // The session is loaded anew for each id, and a failure becomes a row of its own instead of
    // ending the loop. Results keep the order of the ids, and an id given twice is processed
    // twice.
    auto one = validate_claimed_lead(*state, id);
    if (one) {
      ++result.successful;
      // Successful means that a result came back. Three ids answered deliverable, undeliverable
      // and not found give total 3, successful 2, deliverable 1, undeliverable 1, failed 1.
      ++(one->deliverable ? result.deliverable : result.undeliverable);
      result.results.push_back({id, true, one->deliverable, std::move(one->status), std::move(one->message)});
    } else {
      ++result.failed;
      result.results.push_back({id, false, false, "error", std::move(one.error().text)});
    }
  }
  return records::encode(result);
}

kv::Result<Json> validate_addresses_parallel(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto ids = TRY(in.arg<std::vector<std::string>>("claimedLeadIds"));
  // Here the session user is loaded once, and the whole run goes under that tenant and user id.
  auto user = TRY(guard::load_session_user(state->app_db));
  auto endpoint = TRY(validation_endpoint());
  const runs::RunConfig config;
  return records::encode(TRY(run_validation_pipeline(user.tenant_id, user.user_id, ids, state->app_db,
                                                     state->leads_db, config, in.app(), endpoint)));
}

}  // namespace

void register_validation_commands(shell::Dispatcher& d) {
  auto& functions = d.app().lane(kWebFunctionLaneName, kWebFunctionLane);
  d.add("validate_address", functions, guarded(validate_address));
  d.add("validate_addresses_bulk", functions, guarded(validate_addresses_bulk));
  d.add("validate_addresses_parallel", functions, guarded(validate_addresses_parallel));
}

}  // namespace commands
