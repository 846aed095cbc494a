/*
 * Builds webhook delivery bodies and reads the create and update requests. A body is made in one
 * of two ways: as a tree, by an encode overload and webhook_payload, or as text, by
 * LeadExportedText and webhook_payload_text, which avoids holding a large export as a tree. Both
 * ways must give the same keys in the same order, so a change to one envelope belongs in the other
 * too.
 */
#include "records/webhooks.h"

namespace records {
namespace {

using codec::Json;
using codec::opt;

constexpr std::string_view kTestMessage = "This is a test webhook from Kestrelvane";
// A lead export reserves its text's room after this many leads, with this much beside it.
constexpr std::uint64_t kSampleLeads = 64;
// Covers what finish appends and what webhook_payload_text puts in front; longer fields cost a
// reallocation, not correctness.
constexpr std::size_t kEnvelopeRoom = 4096;

}  // namespace

Json encode(const Webhook& w) {
  Json out = Json::object();
  out["id"] = w.id;
  out["name"] = w.name;
  out["url"] = w.url;
  out["secret"] = opt(w.secret);
  out["enabled"] = w.enabled;
  out["events"] = w.events;
  out["created_at"] = w.created_at;
  out["updated_at"] = w.updated_at;
  out["last_triggered_at"] = opt(w.last_triggered_at);
  out["last_status"] = opt(w.last_status);
  return out;
}

Json encode(const LeadClaimedData& d) {
  Json out = Json::object();
  out["lead_ids"] = d.lead_ids;
  out["docket_numbers"] = d.docket_numbers;
  // Written as given, not derived from the length of lead_ids.
  out["count"] = d.count;
  out["user_id"] = d.user_id;
  return out;
}

Json encode(const SavedSearchData& d) {
  Json out = Json::object();
  out["search_id"] = d.search_id;
  out["name"] = d.name;
  out["user_id"] = d.user_id;
  return out;
}

Json encode(const ExportLeadRecord& l) {
  Json out = Json::object();
  out["id"] = l.id;
  out["docket_number"] = l.docket_number;
  out["case_caption"] = opt(l.case_caption);
  out["case_type"] = opt(l.case_type);
  out["case_status"] = opt(l.case_status);
  out["filing_date"] = opt(l.filing_date);
  out["county"] = l.county;
  out["court_office"] = l.court_office;
  out["next_hearing_date"] = opt(l.next_hearing_date);
  out["next_hearing_time"] = opt(l.next_hearing_time);
  out["next_hearing_type"] = opt(l.next_hearing_type);
  out["primary_charge"] = opt(l.primary_charge);
  // codec::dump writes a non-finite amount as null and a whole one with ".0".
  out["claim_amount"] = opt(l.claim_amount);
  out["defendant_name"] = opt(l.defendant_name);
  out["defendant_street"] = opt(l.defendant_street);
  out["defendant_city"] = opt(l.defendant_city);
  out["defendant_state"] = opt(l.defendant_state);
  out["defendant_zip"] = opt(l.defendant_zip);
  out["defendant_phone"] = opt(l.defendant_phone);
  out["defendant_email"] = opt(l.defendant_email);
  out["defendant_docket_city"] = opt(l.defendant_docket_city);
  out["defendant_docket_state"] = opt(l.defendant_docket_state);
  out["defendant_docket_zip"] = opt(l.defendant_docket_zip);
  out["plaintiff_name"] = opt(l.plaintiff_name);
  out["plaintiff_phone"] = opt(l.plaintiff_phone);
  out["plaintiff_email"] = opt(l.plaintiff_email);
  out["docket_sheet_url"] = opt(l.docket_sheet_url);
  out["court_summary_url"] = opt(l.court_summary_url);
  // An absent map leaves the key out, while a present but empty one gives {}. The other optional
  // fields of a lead keep their key either way.
  if (l.custom_fields) {
    Json fields = Json::object();
    for (const auto& [key, value] : *l.custom_fields) fields[key] = value;
    out["custom_fields"] = std::move(fields);
  }
  return out;
}

// Opens the object and its array at once, so finish gives a valid empty list even if add was never
// called.
LeadExportedText::LeadExportedText(std::uint64_t expected) : text_(R"({"leads":[)"), expected_(expected) {}

// The room is estimated once, at lead 64, from the average length so far plus a quarter. With 1000
// leads expected and 64000 characters written, the average is 1000, the 936 leads to come get
// 1170000, and the reserve is 64000 + 1170000 + 4096 = 1238096. At 64 expected leads or fewer
// nothing is reserved; a wrong estimate affects only memory and copying, not the text.
void LeadExportedText::add(const ExportLeadRecord& lead) {
  if (added_ > 0) text_ += ',';
  text_ += codec::dump(encode(lead));
  // Reserved room that is never written takes no resident memory.
  if (++added_ == kSampleLeads && expected_ > added_)
    text_.reserve(text_.size() + text_.size() / added_ * (expected_ - added_) * 5 / 4 + kEnvelopeRoom);
}

// Closes the array and appends the remaining fields. The count is the caller's and is not checked
// against the number of leads added.
codec::JsonText LeadExportedText::finish(std::uint64_t count, std::string_view file_path, std::string_view user_id) {
  std::string out = std::move(text_);
  // A moved-from string has no specified content, so the opening is written afresh. With added_
  // back at zero, the next lead gets no leading comma; expected_ keeps its value.
  text_ = R"({"leads":[)";
  added_ = 0;
  out += R"(],"count":)";
  out += std::to_string(count);
  out += R"(,"file_path":)";
  // Dumped as a JSON value so that quotes and backslashes in the path are escaped.
  out += codec::dump(Json(file_path));
  out += R"(,"user_id":)";
  out += codec::dump(Json(user_id));
  out += '}';
  return {std::move(out)};
}

Json webhook_payload(std::string_view event, std::string_view timestamp, std::string_view tenant_id, Json data) {
  Json out = Json::object();
  out["event"] = event;
  out["timestamp"] = timestamp;
  out["tenant_id"] = tenant_id;
  out["data"] = std::move(data);
  return out;
}

// The data text is pasted in without being parsed, so it must be one complete JSON value.
std::string webhook_payload_text(std::string_view event, std::string_view timestamp, std::string_view tenant_id,
                                 codec::JsonText data) {
  const std::string head = R"({"event":)" + codec::dump(Json(event)) + R"(,"timestamp":)" + codec::dump(Json(timestamp)) +
                           R"(,"tenant_id":)" + codec::dump(Json(tenant_id)) + R"(,"data":)";
  // Taking over the string keeps its spare capacity, so the insert can shift the text within the
  // same buffer instead of holding a second copy of a large export.
  std::string out = std::move(data.text);
  out.insert(0, head);
  out += '}';
  return out;
}

// Has a message where the ordinary envelope has tenant_id and data.
Json test_webhook_payload(std::string_view timestamp) {
  Json out = Json::object();
  out["event"] = "test";
  out["timestamp"] = timestamp;
  out["message"] = kTestMessage;
  return out;
}

}  // namespace records

kv::Result<records::CreateWebhookRequest, std::string> codec::Decode<records::CreateWebhookRequest>::from(
    const codec::Value& v) {
  // The order of these calls is also the order of the array form, where name comes first and
  // events last; reordering them would change what each array position means.
  records::CreateWebhookRequest r;
  auto done = codec::ObjectReader(v, "struct CreateWebhookRequest")
                  .required("name", r.name)
                  .required("url", r.url)
                  .optional("secret", r.secret)
                  .required("events", r.events)
                  .accept_array()
                  .finish();
  // On failure the partly filled request is dropped and only the error text goes back.
  if (!done) return std::unexpected(std::move(done).error());
  return r;
}

kv::Result<records::UpdateWebhookRequest, std::string> codec::Decode<records::UpdateWebhookRequest>::from(
    const codec::Value& v) {
  // As with the create request, the calls fix the array positions: id, name, url, secret, enabled,
  // events.
  records::UpdateWebhookRequest r;
  auto done = codec::ObjectReader(v, "struct UpdateWebhookRequest")
                  .required("id", r.id)
                  .required("name", r.name)
                  .required("url", r.url)
                  .optional("secret", r.secret)
                  .required("enabled", r.enabled)
                  .required("events", r.events)
                  .accept_array()
                  .finish();
  if (!done) return std::unexpected(std::move(done).error());
  return r;
}
