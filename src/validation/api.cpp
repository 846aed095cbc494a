/*
 * Sends one address to the validation service and reduces whatever comes back to a
 * ValidationOutcome. Failures at the transport, HTTP or parsing stage become Failed outcomes
 * rather than errors, so a caller handles a single type.
 */
#include "validation/api.h"

#include "codec/json.h"
#include "core/settings.h"
#include "records/enrichment.h"

namespace validation {

kv::Result<Endpoint> validation_endpoint() {
  auto settings = TRY(core::validation_service_settings());
  // Checked before the settings are moved out, so an Endpoint is returned only for a URL that
  // passed.
  TRY(web_function::check_endpoint(settings.endpoint_url, "VALIDATION_API_URL"));
  return Endpoint{std::move(settings.endpoint_url), std::move(settings.api_key)};
}

std::string validation_request_body(std::string_view api_key, const ValidationWorkItem& item) {
  codec::Json body = codec::Json::object();
  body["api_key"] = api_key;
  body["city"] = item.city;
  body["person_id"] = codec::opt(item.person_id);
  body["state"] = item.state;
  body["street"] = item.street;
  body["zip"] = item.zip;
  return codec::dump(body);
}

ValidationOutcome attempt_validation(const web_function::Client& client, const std::string& url,
                                     const std::string& api_key, const ValidationWorkItem& item) {
  auto answer = runs::classify(client.post_json(url, validation_request_body(api_key, item)));
  if (!answer) return ValidationOutcome::failed(std::move(answer.error()));
  auto reply = records::ValidationApiResponse::from_str(answer->body);
  // The answer's status is kept, so an unreadable reply still counts as having reached the
  // service.
  if (!reply) return ValidationOutcome::failed(runs::parse_failure(reply.error(), answer->status));
  const auto mapped = records::ValidationResponse::from_api(std::move(*reply));
  if (mapped.status == "deliverable") return {ValidationOutcome::Kind::Deliverable, {}, 0, false};
  if (mapped.status == "deliverable_needs_unit") return {ValidationOutcome::Kind::DeliverableNeedsUnit, {}, 0, false};
  // Any status other than the two above ends here, including one this code does not know, and
  // counts as a final answer.
  return {ValidationOutcome::Kind::Undeliverable, {}, 0, false};
}

}  // namespace validation
