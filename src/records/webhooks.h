// Webhook records and the bodies of webhook deliveries: the stored `Webhook`, the envelope
// `WebhookPayload` and the data records of the four events. Plain data; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"

namespace records {

struct Webhook {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> secret;
  bool enabled = true;
  std::vector<std::string> events;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_triggered_at;
  std::optional<std::string> last_status;
};

struct LeadClaimedData {
  std::vector<std::int64_t> lead_ids;
  std::vector<std::string> docket_numbers;
  std::uint64_t count = 0;
  std::string user_id;
};

struct SavedSearchData {
  std::string search_id;
  std::string name;
  std::string user_id;
};

struct ExportLeadRecord {
  std::int64_t id = 0;
  std::string docket_number;
  std::optional<std::string> case_caption, case_type, case_status, filing_date;
  std::string county;
  std::string court_office;
  std::optional<std::string> next_hearing_date, next_hearing_time, next_hearing_type, primary_charge;
  std::optional<double> claim_amount;
  std::optional<std::string> defendant_name, defendant_street, defendant_city, defendant_state, defendant_zip,
      defendant_phone, defendant_email, defendant_docket_city, defendant_docket_state, defendant_docket_zip,
      plaintiff_name, plaintiff_phone, plaintiff_email, docket_sheet_url, court_summary_url;
  std::optional<std::map<std::string, std::string>> custom_fields;  // left out when absent
};

struct LeadExportedData {
  std::vector<ExportLeadRecord> leads;
  std::uint64_t count = 0;
  std::string file_path;
  std::string user_id;
};

codec::Json encode(const Webhook& webhook);
codec::Json encode(const LeadClaimedData& data);
codec::Json encode(const SavedSearchData& data);
codec::Json encode(const ExportLeadRecord& lead);
codec::Json encode(const LeadExportedData& data);

// {"event", "timestamp", "tenant_id", "data"}.
codec::Json webhook_payload(std::string_view event, std::string_view timestamp, std::string_view tenant_id,
                            codec::Json data);

// The body of a test delivery: {"event": "test", "timestamp", "message"}.
codec::Json test_webhook_payload(std::string_view timestamp);

// The "request" argument of create_webhook; the secret in plain text.
struct CreateWebhookRequest {
  std::string name;
  std::string url;
  std::optional<std::string> secret;
  std::vector<std::string> events;
};

// The "request" argument of update_webhook; an absent or empty secret removes the stored one.
struct UpdateWebhookRequest {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> secret;
  bool enabled = true;
  std::vector<std::string> events;
};

}  // namespace records

// Object form (unknown keys ignored) or the array form listing every field in order.
template <>
struct codec::Decode<records::CreateWebhookRequest> {
  static kv::Result<records::CreateWebhookRequest, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::UpdateWebhookRequest> {
  static kv::Result<records::UpdateWebhookRequest, std::string> from(const codec::Value& v);
};
