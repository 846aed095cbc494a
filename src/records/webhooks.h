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
#include "codec/json_text.h"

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

// The data record of "lead_exported", {"leads", "count", "file_path", "user_id"}, written lead
// by lead as the text dump() writes for it, so that no tree or record list of the whole export
// is held: each lead's record is written when added and only its text kept. Not thread-safe.
class LeadExportedText {
 public:
  // `expected` leads: once the first few are written, room for all of them is reserved (with
  // some to spare for the envelope around it), so the text grows without copies.
  explicit LeadExportedText(std::uint64_t expected = 0);
  void add(const ExportLeadRecord& lead);
  // The whole record; the builder is left empty.
  codec::JsonText finish(std::uint64_t count, std::string_view file_path, std::string_view user_id);

 private:
  std::string text_;
  std::uint64_t added_ = 0, expected_ = 0;
};

codec::Json encode(const Webhook& webhook);
codec::Json encode(const LeadClaimedData& data);
codec::Json encode(const SavedSearchData& data);
codec::Json encode(const ExportLeadRecord& lead);

// {"event", "timestamp", "tenant_id", "data"}.
codec::Json webhook_payload(std::string_view event, std::string_view timestamp, std::string_view tenant_id,
                            codec::Json data);
// The same envelope as dump() writes it, around a data record already written; `data` becomes
// the envelope, in place when its spare room holds the fields before it.
std::string webhook_payload_text(std::string_view event, std::string_view timestamp, std::string_view tenant_id,
                                 codec::JsonText data);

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
