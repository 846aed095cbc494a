#include "validation/api.h"

#include <algorithm>

#include "codec/json.h"
#include "core/settings.h"
#include "enrichment/executor.h"
#include "net/reply_body.h"
#include "records/enrichment.h"

namespace validation {
namespace {

ValidationOutcome failed(std::string message, long status, bool retryable) {
  return {ValidationOutcome::Kind::Failed, std::move(message),
          static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)), retryable};
}

}  // namespace

kv::Result<Endpoint> validation_endpoint() {
  auto settings = TRY(core::validation_service_settings());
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
  auto answer = client.post_json(url, validation_request_body(api_key, item));
  if (!answer) return failed("Request failed: " + answer.error().message, 0, true);
  const long status = answer->status;
  if (status == 429) return failed("Rate limited", 429, true);
  if (answer->read_error) return failed("Response read error: " + *answer->read_error, status, true);
  if (status >= 500 || status < 200 || (status >= 300 && status < 400))
    return failed(enrichment::server_error(*answer), status, true);
  if (status >= 400)
    return failed("Client error: " + answer->excerpt(), status, status == 401 || status == 403 || status == 408);
  auto reply = records::ValidationApiResponse::from_str(answer->body);
  if (!reply) return failed("Parse error: " + net::error_excerpt(reply.error()), status, false);
  const auto mapped = records::ValidationResponse::from_api(std::move(*reply));
  if (mapped.status == "deliverable") return {ValidationOutcome::Kind::Deliverable, {}, 0, false};
  if (mapped.status == "deliverable_needs_unit") return {ValidationOutcome::Kind::DeliverableNeedsUnit, {}, 0, false};
  return {ValidationOutcome::Kind::Undeliverable, {}, 0, false};
}

}  // namespace validation
