/*
 * Reads the replies of the enrichment and address-validation functions and writes the result and
 * event records as JSON. Text goes through read_reply to a parsed value, then through decode_reply
 * to a reply that keeps both possible shapes side by side, and map_reply finally reduces that to
 * one record. The templates are shared by both kinds of reply; what differs between them is the
 * members() overload chosen by the record's type. The writers at the end are independent of this
 * path and only copy fields out.
 */
#include "records/enrichment.h"

#include "records/encode.h"

namespace records {
namespace {

using codec::Json;

// The members of each reply record other than `status`: one list for the record itself and
// for the flat shape of the reply as received.
codec::ObjectReader& members(codec::ObjectReader& reader, EnrichmentResponse& r) {
  // Returns the caller's own reader so the chain can go on. The reader writes into r, so both must
  // stay alive until finish() has been called.
  return reader.optional("message", r.message)
      .optional("street", r.street)
      .optional("city", r.city)
      .optional("state", r.state)
      .optional("zip", r.zip)
      .optional("phone", r.phone)
      .optional("email", r.email);
}

// A field added to ValidationResponse belongs in this list, which makes it readable in the
// enveloped and in the flat shape at once.
codec::ObjectReader& members(codec::ObjectReader& reader, ValidationResponse& r) {
  return reader.optional("message", r.message)
      .optional("validated_street", r.validated_street)
      .optional("validated_city", r.validated_city)
      .optional("validated_state", r.validated_state)
      .optional("validated_zip", r.validated_zip)
      .optional("validated_zip4", r.validated_zip4)
      .optional("delivery_point", r.delivery_point)
      .optional("dpv_match", r.dpv_match)
      .optional("dpv_footnotes", r.dpv_footnotes)
      .optional("cached", r.cached);
}

// A reply record: `status` required, then its members.
template <class Record>
kv::Result<Record, std::string> decode_record(const codec::Value& v, std::string expecting) {
  Record r;
  codec::ObjectReader reader(v, std::move(expecting));
  // status is registered here and not in members(), because the flat shape must accept a reply
  // without it while a record must not.
  auto ok = members(reader.required("status", r.status), r).finish();
  if (!ok) return std::unexpected(std::move(ok).error());
  return r;
}

// A reply as received: the envelope's members and the flat shape's, all optional.
template <class Reply>
kv::Result<Reply, std::string> decode_reply(const codec::Value& v, std::string expecting) {
  Reply r;
  codec::ObjectReader reader(v, std::move(expecting));
  // status goes into the reply's own optional and not into flat.status, so a missing one can still
  // be told from an empty one in map_reply. A body that is present is read as a full record, so it
  // needs a status of its own even though the outer one is optional.
  reader.optional("statusCode", r.status_code).optional("body", r.body).optional("status", r.status);
  auto ok = members(reader, r.flat).finish();
  if (!ok) return std::unexpected(std::move(ok).error());
  return r;
}

// Parses first and decodes second; malformed text and a wrong shape both come back as the error
// string of the step that failed, passed on unchanged.
template <class Reply>
kv::Result<Reply, std::string> read_reply(std::string_view text) {
  auto parsed = codec::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return codec::decode<Reply>(*parsed);
}

// The body when there is one, else the flat members with "error" for a missing status.
template <class Record, class Reply>
Record map_reply(Reply reply) {
  // The body wins whenever it is present, whatever status_code or the flat members hold:
  // {"statusCode":200,"body":{"status":"ok"}} gives the record with status "ok".
  if (reply.body) return std::move(*reply.body);
  Record r = std::move(reply.flat);
  // Fills the one member the flat read left out. {"message":"Busy"} has neither body nor status,
  // so it becomes status "error" with message "Busy".
  r.status = std::move(reply.status).value_or("error");
  return r;
}

}  // namespace

// The record type is spelled out because it appears only in map_reply's return type and cannot be
// deduced; the reply type is deduced from the argument.
EnrichmentResponse EnrichmentResponse::from_api(EnrichmentApiResponse reply) {
  return map_reply<EnrichmentResponse>(std::move(reply));
}

kv::Result<EnrichmentApiResponse, std::string> EnrichmentApiResponse::from_str(std::string_view text) {
  return read_reply<EnrichmentApiResponse>(text);
}

ValidationResponse ValidationResponse::from_api(ValidationApiResponse reply) {
  return map_reply<ValidationResponse>(std::move(reply));
}

kv::Result<ValidationApiResponse, std::string> ValidationApiResponse::from_str(std::string_view text) {
  return read_reply<ValidationApiResponse>(text);
}

// Absent optionals are written as null and not left out, so the same nine keys are there on
// success and on failure.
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

// The counters are copied as they stand; nothing here checks them against the length of results,
// so whoever fills the record must keep them in step.
Json encode(const EnrichmentBatchResult& r) {
  Json j = Json::object();
  j["total"] = r.total;
  j["successful"] = r.successful;
  j["failed"] = r.failed;
  j["results"] = encode_list(r.results);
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
  j["results"] = encode_list(r.results);
  return j;
}

// Unlike the completion payload below, this one carries completed and rate_limited, which only
// have a use while a run is going on.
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
  return records::decode_record<EnrichmentResponse>(v, "struct EnrichmentResponse");
}

// Runs for the outer reply; a nested body is then read by the EnrichmentResponse reader above,
// which is where its required status is enforced.
kv::Result<EnrichmentApiResponse, std::string> codec::Decode<EnrichmentApiResponse>::from(const codec::Value& v) {
  return records::decode_reply<EnrichmentApiResponse>(v, "struct EnrichmentApiResponse");
}

kv::Result<ValidationResponse, std::string> codec::Decode<ValidationResponse>::from(const codec::Value& v) {
  return records::decode_record<ValidationResponse>(v, "struct ValidationResponse");
}

kv::Result<ValidationApiResponse, std::string> codec::Decode<ValidationApiResponse>::from(const codec::Value& v) {
  return records::decode_reply<ValidationApiResponse>(v, "struct ValidationApiResponse");
}
