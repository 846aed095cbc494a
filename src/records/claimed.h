// A tenant's pipeline records: claimed leads (alone, with their catalogue lead, and with the
// lead's charges and events), saved searches and the dashboard counters, with their JSON
// writers (keys in field order, every key written, absent optionals as null). Plain values and
// pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/json.h"
#include "records/leads.h"

namespace records {

// One row of `claimed_leads`. Each flag is followed by the time it was last set true.
struct ClaimedLead {
  std::string id;
  std::string tenant_id;
  std::string user_id;
  std::int64_t lead_id = 0;
  std::string docket_number;
  std::string claimed_at;
  std::optional<std::string> notes;
  bool enriched = false;
  std::optional<std::string> enriched_at;
  bool exported = false;
  std::optional<std::string> exported_at;
  bool validated = false;
  std::optional<std::string> validated_at;
  bool mailed = false;
  std::optional<std::string> mailed_at;
  bool emailed = false;
  std::optional<std::string> emailed_at;
  bool texted = false;
  std::optional<std::string> texted_at;
  bool responded = false;
  std::optional<std::string> responded_at;
  bool hired = false;
  std::optional<std::string> hired_at;

  bool operator==(const ClaimedLead&) const = default;
};

struct ClaimedLeadWithLead {
  ClaimedLead claimed;
  std::optional<Lead> lead;  // absent when the catalogue no longer has it
};

struct ClaimedLeadDetails {
  ClaimedLead claimed;
  std::optional<Lead> lead;
  std::vector<LeadCharge> charges;
  std::vector<CalendarEvent> events;
};

struct SavedSearch {
  std::string id;
  std::string tenant_id;
  std::string user_id;
  std::string name;
  std::optional<std::string> description;
  std::string filters_json;  // the LeadFilter's JSON text, carried unparsed
  std::string created_at;
  std::string updated_at;

  bool operator==(const SavedSearch&) const = default;
};

struct DashboardStats {
  std::int64_t total_claimed = 0;
  std::int32_t claimed_today = 0;
  std::int32_t claimed_this_month = 0;
  std::optional<std::int32_t> enrichments_today;
  std::optional<std::int32_t> enrichments_this_month;
  std::optional<std::int32_t> validations_today;
  std::optional<std::int32_t> validations_this_month;
  std::optional<std::int32_t> exports_today;
  std::optional<std::int32_t> presorts_today;
  std::optional<std::int32_t> presorts_this_month;
};

// The 23 keys. The two composites write those keys flat, then "lead" (and "charges", "events").
codec::Json encode(const ClaimedLead& v);
codec::Json encode(const ClaimedLeadWithLead& v);
codec::Json encode(const ClaimedLeadDetails& v);
// "filters_json" as a JSON string holding the filter text, not a nested object.
codec::Json encode(const SavedSearch& v);
codec::Json encode(const DashboardStats& v);

// Pairs each claimed lead, in order, with a copy of its lead from `leads` (or none); a lead of a
// claim that is not enriched gets its defendant contact fields cleared.
std::vector<ClaimedLeadWithLead> with_leads(std::vector<ClaimedLead> claims,
                                            const std::unordered_map<std::int64_t, Lead>& leads);

}  // namespace records
