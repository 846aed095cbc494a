// The lead explorer's search filter `LeadFilter` and the analytics filter
// `AnalyticsFilterRequest`: plain records with their JSON writers and strict readers (unknown
// keys skipped, the array form accepted for LeadFilter). Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"

namespace records {

struct LeadFilter {
  std::vector<std::string> counties;
  std::vector<std::string> case_types;
  std::vector<std::string> case_statuses;
  std::optional<std::string> filing_date_from;
  std::optional<std::string> filing_date_to;
  std::optional<std::string> next_hearing_from;
  std::optional<std::string> next_hearing_to;
  std::optional<std::string> defendant_name;
  std::optional<std::string> plaintiff_name;
  std::vector<std::string> plaintiff_names;
  std::vector<std::string> statutes;
  std::optional<bool> has_enriched_address;
  std::optional<bool> has_felony;
  std::vector<std::string> charge_grades;
  std::optional<double> claim_amount_min;
  std::optional<double> claim_amount_max;
  std::optional<std::string> search_text;
  std::vector<std::int64_t> include_lead_ids;
  std::vector<std::int64_t> exclude_lead_ids;
  std::vector<std::string> arresting_agencies;
  std::vector<std::string> townships;
  std::vector<std::string> courts;

  bool operator==(const LeadFilter&) const = default;
};

struct AnalyticsFilterRequest {
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::vector<std::string>> counties;
  std::optional<std::vector<std::string>> case_types;
  std::optional<std::vector<std::string>> courts;

  bool operator==(const AnalyticsFilterRequest&) const = default;
};

// All 22 keys in order; empty lists as [], absent values as null.
codec::Json encode(const LeadFilter& v);
codec::Json encode(const AnalyticsFilterRequest& v);

}  // namespace records

template <>
struct codec::Decode<records::LeadFilter> {
  static kv::Result<records::LeadFilter, std::string> from(const codec::Value& v);
};

template <>
struct codec::Decode<records::AnalyticsFilterRequest> {
  static kv::Result<records::AnalyticsFilterRequest, std::string> from(const codec::Value& v);
};
