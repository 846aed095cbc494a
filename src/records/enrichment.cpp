#include "records/enrichment.h"

namespace records {
namespace {

using codec::Json;

template <class T>
kv::Result<T, std::string> read_reply(std::string_view text) {
  auto parsed = codec::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return codec::decode<T>(*parsed);
}

}  // namespace

EnrichmentResponse EnrichmentResponse::from_api(EnrichmentApiResponse reply) {
  if (reply.body) return std::move(*reply.body);
  EnrichmentResponse r;
  r.status = reply.status.value_or("error");
  r.message = std::move(reply.message);
  r.street = std::move(reply.street);
  r.city = std::move(reply.city);
  r.state = std::move(reply.state);
  r.zip = std::move(reply.zip);
  r.phone = std::move(reply.phone);
  r.email = std::move(reply.email);
  return r;
}

kv::Result<EnrichmentApiResponse, std::string> EnrichmentApiResponse::from_str(std::string_view text) {
  return read_reply<EnrichmentApiResponse>(text);
}

ValidationResponse ValidationResponse::from_api(ValidationApiResponse reply) {
  if (reply.body) return std::move(*reply.body);
  ValidationResponse r;
  r.status = reply.status.value_or("error");
  r.message = std::move(reply.message);
  r.validated_street = std::move(reply.validated_street);
  r.validated_city = std::move(reply.validated_city);
  r.validated_state = std::move(reply.validated_state);
  r.validated_zip = std::move(reply.validated_zip);
  r.validated_zip4 = std::move(reply.validated_zip4);
  r.delivery_point = std::move(reply.delivery_point);
  r.dpv_match = std::move(reply.dpv_match);
  r.dpv_footnotes = std::move(reply.dpv_footnotes);
  r.cached = reply.cached;
  return r;
}

kv::Result<ValidationApiResponse, std::string> ValidationApiResponse::from_str(std::string_view text) {
  return read_reply<ValidationApiResponse>(text);
}

Json encode(const EnrichLeadResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["enriched"] = r.enriched;
  j["street"] = codec::opt(r.street);
  j["city"] = codec::opt(r.city);
  j["state"] = codec::opt(r.state);
  j["zip"] = codec::opt(r.zip);
  j["phone"] = codec::opt(r.phone);
  j["email"] = codec::opt(r.email);
  j["message"] = codec::opt(r.message);
  return j;
}

Json encode(const EnrichmentItemResult& r) {
  Json j = Json::object();
  j["claimed_lead_id"] = r.claimed_lead_id;
  j["success"] = r.success;
  j["message"] = codec::opt(r.message);
  return j;
}

Json encode(const EnrichmentBatchResult& r) {
  Json j = Json::object();
  j["total"] = r.total;
  j["successful"] = r.successful;
  j["failed"] = r.failed;
  Json items = Json::array();
  for (const auto& item : r.results) items.push_back(encode(item));
  j["results"] = std::move(items);
  return j;
}

Json encode(const ValidateAddressResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["validated"] = r.validated;
  j["deliverable"] = r.deliverable;
  j["status"] = r.status;
  j["validated_street"] = codec::opt(r.validated_street);
  j["validated_city"] = codec::opt(r.validated_city);
  j["validated_state"] = codec::opt(r.validated_state);
  j["validated_zip"] = codec::opt(r.validated_zip);
  j["validated_zip4"] = codec::opt(r.validated_zip4);
  j["delivery_point"] = codec::opt(r.delivery_point);
  j["message"] = codec::opt(r.message);
  return j;
}

Json encode(const ValidationItemResult& r) {
  Json j = Json::object();
  j["claimed_lead_id"] = r.claimed_lead_id;
  j["success"] = r.success;
  j["deliverable"] = r.deliverable;
  j["status"] = r.status;
  j["message"] = codec::opt(r.message);
  return j;
}

Json encode(const ValidationBatchResult& r) {
  Json j = Json::object();
  j["total"] = r.total;
  j["successful"] = r.successful;
  j["failed"] = r.failed;
  j["deliverable"] = r.deliverable;
  j["undeliverable"] = r.undeliverable;
  Json items = Json::array();
  for (const auto& item : r.results) items.push_back(encode(item));
  j["results"] = std::move(items);
  return j;
}

Json encode(const EnrichmentProgress& p) {
  Json j = Json::object();
  j["total"] = p.total;
  j["completed"] = p.completed;
  j["successful"] = p.successful;
  j["failed"] = p.failed;
  j["skipped"] = p.skipped;
  j["retried"] = p.retried;
  j["rate_limited"] = p.rate_limited;
  return j;
}

Json encode(const EnrichmentComplete& c) {
  Json j = Json::object();
  j["total"] = c.total;
  j["successful"] = c.successful;
  j["failed"] = c.failed;
  j["skipped"] = c.skipped;
  j["retried"] = c.retried;
  j["elapsed_secs"] = c.elapsed_secs;
  j["quota_consumed"] = c.quota_consumed;
  return j;
}

}  // namespace records

using records::EnrichmentApiResponse;
using records::EnrichmentResponse;
using records::ValidationApiResponse;
using records::ValidationResponse;

kv::Result<EnrichmentResponse, std::string> codec::Decode<EnrichmentResponse>::from(const codec::Value& v) {
  EnrichmentResponse r;
  auto ok = codec::ObjectReader(v, "struct EnrichmentResponse")
                .required("status", r.status)
                .optional("street", r.street)
                .optional("city", r.city)
                .optional("state", r.state)
                .optional("zip", r.zip)
                .optional("phone", r.phone)
                .optional("email", r.email)
                .optional("message", r.message)
                .finish();
  if (!ok) return std::unexpected(std::move(ok).error());
  return r;
}

kv::Result<EnrichmentApiResponse, std::string> codec::Decode<EnrichmentApiResponse>::from(const codec::Value& v) {
  EnrichmentApiResponse r;
  auto ok = codec::ObjectReader(v, "struct EnrichmentApiResponse")
                .optional("statusCode", r.status_code)
                .optional("body", r.body)
                .optional("status", r.status)
                .optional("message", r.message)
                .optional("street", r.street)
                .optional("city", r.city)
                .optional("state", r.state)
                .optional("zip", r.zip)
                .optional("phone", r.phone)
                .optional("email", r.email)
                .finish();
  if (!ok) return std::unexpected(std::move(ok).error());
  return r;
}

kv::Result<ValidationResponse, std::string> codec::Decode<ValidationResponse>::from(const codec::Value& v) {
  ValidationResponse r;
  auto ok = codec::ObjectReader(v, "struct ValidationResponse")
                .required("status", r.status)
                .optional("message", r.message)
                .optional("validated_street", r.validated_street)
                .optional("validated_city", r.validated_city)
                .optional("validated_state", r.validated_state)
                .optional("validated_zip", r.validated_zip)
                .optional("validated_zip4", r.validated_zip4)
                .optional("delivery_point", r.delivery_point)
                .optional("dpv_match", r.dpv_match)
                .optional("dpv_footnotes", r.dpv_footnotes)
                .optional("cached", r.cached)
                .finish();
  if (!ok) return std::unexpected(std::move(ok).error());
  return r;
}

kv::Result<ValidationApiResponse, std::string> codec::Decode<ValidationApiResponse>::from(const codec::Value& v) {
  ValidationApiResponse r;
  auto ok = codec::ObjectReader(v, "struct ValidationApiResponse")
                .optional("statusCode", r.status_code)
                .optional("body", r.body)
                .optional("status", r.status)
                .optional("message", r.message)
                .optional("validated_street", r.validated_street)
                .optional("validated_city", r.validated_city)
                .optional("validated_state", r.validated_state)
                .optional("validated_zip", r.validated_zip)
                .optional("validated_zip4", r.validated_zip4)
                .optional("delivery_point", r.delivery_point)
                .optional("dpv_match", r.dpv_match)
                .optional("dpv_footnotes", r.dpv_footnotes)
                .optional("cached", r.cached)
                .finish();
  if (!ok) return std::unexpected(std::move(ok).error());
  return r;
}
