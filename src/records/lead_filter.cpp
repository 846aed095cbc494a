/*
 * Turns the two filter records into JSON objects and reads them back. Each writer sets its keys
 * one by one, passing optional members through opt and, in LeadFilter, assigning lists directly.
 * Each reader starts from a default record, lets one ObjectReader chain fill it and hands it out
 * only if finish() reports success. The key texts are spelled out separately for writing and
 * reading, so a change to one side needs the same change to the other.
 */
#include "records/lead_filter.h"

namespace records {

using codec::Json;
using codec::opt;

// Adding a field takes a member in the struct, a line here and a line in the reader, at the same
// position in each, since the header promises the keys in order.
Json encode(const LeadFilter& v) {
  Json j = Json::object();
  j["counties"] = v.counties;
  j["case_types"] = v.case_types;
  j["case_statuses"] = v.case_statuses;
  j["filing_date_from"] = opt(v.filing_date_from);
  j["filing_date_to"] = opt(v.filing_date_to);
  j["next_hearing_from"] = opt(v.next_hearing_from);
  j["next_hearing_to"] = opt(v.next_hearing_to);
  j["defendant_name"] = opt(v.defendant_name);
  j["plaintiff_name"] = opt(v.plaintiff_name);
  j["plaintiff_names"] = v.plaintiff_names;
  j["statutes"] = v.statutes;
  j["has_enriched_address"] = opt(v.has_enriched_address);
  j["has_felony"] = opt(v.has_felony);
  j["charge_grades"] = v.charge_grades;
  j["claim_amount_min"] = opt(v.claim_amount_min);
  j["claim_amount_max"] = opt(v.claim_amount_max);
  j["search_text"] = opt(v.search_text);
  j["include_lead_ids"] = v.include_lead_ids;
  j["exclude_lead_ids"] = v.exclude_lead_ids;
  j["arresting_agencies"] = v.arresting_agencies;
  j["townships"] = v.townships;
  j["courts"] = v.courts;
  return j;
}

// The lists are optional here, unlike in LeadFilter, so absent and empty stay apart: counties
// without a value is written as null, an empty counties list as [].
Json encode(const AnalyticsFilterRequest& v) {
  Json j = Json::object();
  j["date_from"] = opt(v.date_from);
  j["date_to"] = opt(v.date_to);
  j["counties"] = opt(v.counties);
  j["case_types"] = opt(v.case_types);
  j["courts"] = opt(v.courts);
  return j;
}

}  // namespace records

kv::Result<records::LeadFilter, std::string> codec::Decode<records::LeadFilter>::from(const codec::Value& v) {
  // Starts with empty lists and absent optionals, which is what a missing key leaves behind:
  // {"counties": ["A"]} gives one county and no other criterion. The order of the calls below
  // matters, because the array form has no keys and is matched by position; a new field inserted
  // in the middle shifts the ones after it.
  records::LeadFilter f;
  // Lists take their default when missing (also past the end of the array form); optional
  // values may be null but, in the array form, must be there.
  auto r = codec::ObjectReader(v, "struct LeadFilter")
               .optional("counties", f.counties)
               .optional("case_types", f.case_types)
               .optional("case_statuses", f.case_statuses)
               .optional("filing_date_from", f.filing_date_from)
               .optional("filing_date_to", f.filing_date_to)
               .optional("next_hearing_from", f.next_hearing_from)
               .optional("next_hearing_to", f.next_hearing_to)
               .optional("defendant_name", f.defendant_name)
               .optional("plaintiff_name", f.plaintiff_name)
               .optional("plaintiff_names", f.plaintiff_names)
               .optional("statutes", f.statutes)
               .optional("has_enriched_address", f.has_enriched_address)
               .optional("has_felony", f.has_felony)
               .optional("charge_grades", f.charge_grades)
               .optional("claim_amount_min", f.claim_amount_min)
               .optional("claim_amount_max", f.claim_amount_max)
               .optional("search_text", f.search_text)
               .optional("include_lead_ids", f.include_lead_ids)
               .optional("exclude_lead_ids", f.exclude_lead_ids)
               .optional("arresting_agencies", f.arresting_agencies)
               .optional("townships", f.townships)
               .optional("courts", f.courts)
               .accept_array()
               .finish();
  // On failure f may already be partly filled, so it is dropped and just the error text is moved
  // out to the caller.
  if (!r) return std::unexpected(std::move(r).error());
  return f;
}

// Doesn't call accept_array(), so the array form is not enabled for this record and the order of
// the calls carries no positional meaning.
kv::Result<records::AnalyticsFilterRequest, std::string> codec::Decode<records::AnalyticsFilterRequest>::from(
    const codec::Value& v) {
  records::AnalyticsFilterRequest f;
  auto r = codec::ObjectReader(v, "struct AnalyticsFilterRequest")
               .optional("date_from", f.date_from)
               .optional("date_to", f.date_to)
               .optional("counties", f.counties)
               .optional("case_types", f.case_types)
               .optional("courts", f.courts)
               .finish();
  // Has to come before the return of f: the chain's outcome is in r, and f alone doesn't show that
  // reading failed.
  if (!r) return std::unexpected(std::move(r).error());
  return f;
}
