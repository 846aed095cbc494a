/*
 * Turns one lead into a JSON POST and its reply into an outcome. attempt_enrichment builds the
 * body, sends it and leaves at the first step that fails, with a failure outcome from that step.
 * collect_result_ids later picks the claims to mark and charge from a run's records.
 */
#include "enrichment/executor.h"

#include "codec/json.h"
#include "records/enrichment.h"

namespace enrichment {

std::string enrichment_request_body(std::string_view api_key, const EnrichmentWorkItem& item) {
  codec::Json body = codec::Json::object();
  body["api_key"] = api_key;
  body["defendant_id"] = item.defendant_id;
  body["name"] = item.name;
  body["provider"] = item.provider;
  body["state"] = item.state;
  body["zip"] = item.zip;
  return codec::dump(body);
}

EnrichmentOutcome attempt_enrichment(const web_function::Client& client, const std::string& url,
                                     const std::string& api_key, const EnrichmentWorkItem& item) {
  auto answer = runs::classify(client.post_json(url, enrichment_request_body(api_key, item)));
  if (!answer) return EnrichmentOutcome::failed(std::move(answer.error()));
  auto reply = records::EnrichmentApiResponse::from_str(answer->body);
  if (!reply) return EnrichmentOutcome::failed(runs::parse_failure(reply.error(), answer->status));
  const auto mapped = records::EnrichmentResponse::from_api(std::move(*reply));
  // The reply's status text alone decides here, so an answer with any other status counts as no
  // match, not as a failure.
  return mapped.status == "success" ? EnrichmentOutcome::success() : EnrichmentOutcome::no_match();
}

std::vector<std::string> collect_result_ids(const std::vector<EnrichmentRecord>& records) {
  std::vector<std::string> ids;
  // Skipped leads and retryable failures add no id.
  for (const auto& r : records)
    if (r.outcome.is_final()) ids.push_back(r.item.claimed_lead_id);
  return ids;
}

}  // namespace enrichment
