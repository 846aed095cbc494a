// The replies of the enrichment and address-validation web functions (strict readers and the
// mapping of both reply shapes onto one record) and what the enrichment and validation
// commands and events write back to the page. Pure data; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "core/result.h"

namespace records {

struct EnrichmentApiResponse;
struct ValidationApiResponse;

// ---- Web-function replies (read only) ----

struct EnrichmentResponse {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> zip;
  std::optional<std::string> phone;
  std::optional<std::string> email;

  // `body` when the reply has one, else the flat members with "error" for a missing status.
  static EnrichmentResponse from_api(EnrichmentApiResponse reply);
};

// The reply as received: the envelope's members, or the flat shape, whose members other than
// `status` are those of the record and read by the record's own list (`flat.status` unused).
struct EnrichmentApiResponse {
  std::optional<std::int32_t> status_code;
  std::optional<EnrichmentResponse> body;
  std::optional<std::string> status;
  EnrichmentResponse flat;

  // One JSON object and nothing but white space after it; the reader's text on failure.
  static kv::Result<EnrichmentApiResponse, std::string> from_str(std::string_view text);
};

struct ValidationResponse {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::string> validated_street;
  std::optional<std::string> validated_city;
  std::optional<std::string> validated_state;
  std::optional<std::string> validated_zip;
  std::optional<std::string> validated_zip4;
  std::optional<std::string> delivery_point;
  std::optional<std::string> dpv_match;
  std::optional<std::vector<std::string>> dpv_footnotes;
  std::optional<bool> cached;

  static ValidationResponse from_api(ValidationApiResponse reply);
};

// As EnrichmentApiResponse.
struct ValidationApiResponse {
  std::optional<std::int32_t> status_code;
  std::optional<ValidationResponse> body;
  std::optional<std::string> status;
  ValidationResponse flat;

  static kv::Result<ValidationApiResponse, std::string> from_str(std::string_view text);
};

// ---- Command results and event payloads (written only) ----

struct EnrichLeadResult {
  bool success = false;
  bool enriched = true;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> zip;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> message;
};

struct EnrichmentItemResult {
  std::string claimed_lead_id;
  bool success = false;
  std::optional<std::string> message;
};

struct EnrichmentBatchResult {
  std::int32_t total = 0;
  std::int32_t successful = 0;
  std::int32_t failed = 0;
  std::vector<EnrichmentItemResult> results;
};

struct ValidateAddressResult {
  bool success = false;
  bool validated = true;
  bool deliverable = false;
  std::string status;
  std::optional<std::string> validated_street;
  std::optional<std::string> validated_city;
  std::optional<std::string> validated_state;
  std::optional<std::string> validated_zip;
  std::optional<std::string> validated_zip4;
  std::optional<std::string> delivery_point;
  std::optional<std::string> message;
};

struct ValidationItemResult {
  std::string claimed_lead_id;
  bool success = false;
  bool deliverable = false;
  std::string status;
  std::optional<std::string> message;
};

struct ValidationBatchResult {
  std::int32_t total = 0;
  std::int32_t successful = 0;
  std::int32_t failed = 0;
  std::int32_t deliverable = 0;
  std::int32_t undeliverable = 0;
  std::vector<ValidationItemResult> results;
};

// Payload of "enrichment:progress" and "validation:progress".
struct EnrichmentProgress {
  std::uint32_t total = 0;
  std::uint32_t completed = 0;
  std::uint32_t successful = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;
  std::uint32_t retried = 0;
  bool rate_limited = false;
};

// Payload of "enrichment:complete" and "validation:complete".
struct EnrichmentComplete {
  std::uint32_t total = 0;
  std::uint32_t successful = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;
  std::uint32_t retried = 0;
  double elapsed_secs = 0;
  std::uint32_t quota_consumed = 0;
};

codec::Json encode(const EnrichLeadResult& r);
codec::Json encode(const EnrichmentItemResult& r);
codec::Json encode(const EnrichmentBatchResult& r);
codec::Json encode(const ValidateAddressResult& r);
codec::Json encode(const ValidationItemResult& r);
codec::Json encode(const ValidationBatchResult& r);
codec::Json encode(const EnrichmentProgress& p);
codec::Json encode(const EnrichmentComplete& c);

}  // namespace records

template <>
struct codec::Decode<records::EnrichmentResponse> {
  static kv::Result<records::EnrichmentResponse, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::EnrichmentApiResponse> {
  static kv::Result<records::EnrichmentApiResponse, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::ValidationResponse> {
  static kv::Result<records::ValidationResponse, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::ValidationApiResponse> {
  static kv::Result<records::ValidationApiResponse, std::string> from(const codec::Value& v);
};
