/*
 * Blanks contact details on a lead in place and turns the catalogue records into JSON objects. The
 * two jobs are independent: the lead writer emits whatever the record holds, so a caller that
 * wants contact details left out must clear them before encoding, also for each lead placed in a
 * page. Writers of records that contain other records pass those lists through encode_list.
 * Nothing is shared between calls; the functions work on their arguments alone.
 */
#include "records/encode.h"
#include "records/leads.h"

namespace records {

using codec::Json;
using codec::opt;

// Each reset leaves an empty optional, so the keys still appear in the encoded lead, with null as
// their value. Calling it again changes nothing.
void clear_defendant_contact_fields(Lead& lead) {
  lead.defendant_phone.reset();
  lead.defendant_email.reset();
  lead.defendant_street.reset();
  lead.defendant_city.reset();
  lead.defendant_state.reset();
  lead.defendant_zip.reset();
}

// Builds on the defendant version, so a field added there is cleared here as well: six from that
// call and two below make the eight named in the header.
void clear_lead_contact_fields(Lead& lead) {
  clear_defendant_contact_fields(lead);
  lead.plaintiff_phone.reset();
  lead.plaintiff_email.reset();
}

// Follows the member order of Lead, which is also the key order of the output. A new member needs
// a line at the matching place here; without it the field is silently missing from the JSON, as
// nothing ties the two lists together at compile time.
Json encode(const Lead& v) {
  Json j = Json::object();
  // Written without opt because the member is a plain value, as are docket_number, county and
  // court_office; the remaining members are optional and may come out as null.
  j["id"] = v.id;
  j["docket_number"] = v.docket_number;
  j["dnh"] = opt(v.dnh);
  j["case_caption"] = opt(v.case_caption);
  j["case_type"] = opt(v.case_type);
  j["case_status"] = opt(v.case_status);
  j["filing_date"] = opt(v.filing_date);
  j["county"] = v.county;
  j["court_office"] = v.court_office;
  j["otn"] = opt(v.otn);
  j["complaint_number"] = opt(v.complaint_number);
  j["incident_number"] = opt(v.incident_number);
  j["primary_participant"] = opt(v.primary_participant);
  j["dob"] = opt(v.dob);
  j["docket_sheet_url"] = opt(v.docket_sheet_url);
  j["court_summary_url"] = opt(v.court_summary_url);
  j["defendant_id"] = opt(v.defendant_id);
  j["plaintiff_id"] = opt(v.plaintiff_id);
  j["court_id"] = opt(v.court_id);
  j["judge_id"] = opt(v.judge_id);
  j["judge_name"] = opt(v.judge_name);
  j["next_hearing_date"] = opt(v.next_hearing_date);
  j["next_hearing_time"] = opt(v.next_hearing_time);
  j["next_hearing_type"] = opt(v.next_hearing_type);
  j["primary_charge"] = opt(v.primary_charge);
  // An absent count is null while a known count of zero is 0, so a consumer must not treat the two
  // alike. The same goes for claim_amount.
  j["charge_count"] = opt(v.charge_count);
  j["claim_amount"] = opt(v.claim_amount);
  j["arresting_agency"] = opt(v.arresting_agency);
  j["township"] = opt(v.township);
  j["defendant_first_name"] = opt(v.defendant_first_name);
  j["defendant_last_name"] = opt(v.defendant_last_name);
  j["defendant_middle_name"] = opt(v.defendant_middle_name);
  j["defendant_suffix"] = opt(v.defendant_suffix);
  j["defendant_phone"] = opt(v.defendant_phone);
  j["defendant_email"] = opt(v.defendant_email);
  j["defendant_sex"] = opt(v.defendant_sex);
  j["defendant_race"] = opt(v.defendant_race);
  // City, state and ZIP come before the street here, whereas the validated group below starts with
  // the street; both follow the struct.
  j["defendant_city"] = opt(v.defendant_city);
  j["defendant_state"] = opt(v.defendant_state);
  j["defendant_zip"] = opt(v.defendant_zip);
  j["defendant_street"] = opt(v.defendant_street);
  j["defendant_validated_street"] = opt(v.defendant_validated_street);
  j["defendant_validated_city"] = opt(v.defendant_validated_city);
  j["defendant_validated_state"] = opt(v.defendant_validated_state);
  j["defendant_validated_zip"] = opt(v.defendant_validated_zip);
  j["defendant_validated_zip4"] = opt(v.defendant_validated_zip4);
  // Has three outcomes: true, false, or null when no value is held. Null is not the same as false.
  j["defendant_address_validated"] = opt(v.defendant_address_validated);
  j["defendant_address_deliverable"] = opt(v.defendant_address_deliverable);
  j["defendant_address_deliverability_status"] = opt(v.defendant_address_deliverability_status);
  j["defendant_docket_city"] = opt(v.defendant_docket_city);
  j["defendant_docket_state"] = opt(v.defendant_docket_state);
  j["defendant_docket_zip"] = opt(v.defendant_docket_zip);
  j["plaintiff_first_name"] = opt(v.plaintiff_first_name);
  j["plaintiff_last_name"] = opt(v.plaintiff_last_name);
  j["plaintiff_is_organization"] = opt(v.plaintiff_is_organization);
  j["plaintiff_phone"] = opt(v.plaintiff_phone);
  j["plaintiff_email"] = opt(v.plaintiff_email);
  j["defendant_attorney_name"] = opt(v.defendant_attorney_name);
  j["defendant_attorney_firm"] = opt(v.defendant_attorney_firm);
  j["defendant_attorney_phone"] = opt(v.defendant_attorney_phone);
  j["plaintiff_attorney_name"] = opt(v.plaintiff_attorney_name);
  j["plaintiff_attorney_firm"] = opt(v.plaintiff_attorney_firm);
  j["plaintiff_attorney_phone"] = opt(v.plaintiff_attorney_phone);
  return j;
}

// The description and the two flags are plain members, so they are written as they stand: an unset
// description is an empty string and an unset flag is false, not null.
Json encode(const LeadCharge& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["lead_id"] = v.lead_id;
  j["sequence_number"] = opt(v.sequence_number);
  j["statute"] = opt(v.statute);
  j["grade"] = opt(v.grade);
  j["description"] = v.description;
  j["offense_date"] = opt(v.offense_date);
  j["disposition"] = opt(v.disposition);
  j["disposition_date"] = opt(v.disposition_date);
  j["is_lead_charge"] = v.is_lead_charge;
  j["severity_rank"] = opt(v.severity_rank);
  j["is_felony"] = v.is_felony;
  return j;
}

// The date is a plain string and the time optional, so an event known by day alone has an
// event_date and a null event_time.
Json encode(const CalendarEvent& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["lead_id"] = v.lead_id;
  j["event_type"] = v.event_type;
  j["event_date"] = v.event_date;
  j["event_time"] = opt(v.event_time);
  j["location"] = opt(v.location);
  j["judge_name"] = opt(v.judge_name);
  j["status"] = opt(v.status);
  return j;
}

Json encode(const DocketEntry& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["lead_id"] = v.lead_id;
  j["filed_date"] = v.filed_date;
  j["entry_text"] = v.entry_text;
  j["filer"] = opt(v.filer);
  j["applies_to"] = opt(v.applies_to);
  return j;
}

Json encode(const Statute& v) {
  Json j = Json::object();
  j["full_code"] = v.full_code;
  j["description"] = opt(v.description);
  return j;
}

// The total is copied from the record and not counted from the list: a page holding 50 leads can
// carry a total of 1200. Whoever fills the page has to set total, limit and offset.
Json encode(const LeadsPage& v) {
  Json j = Json::object();
  j["leads"] = encode_list(v.leads);
  j["total"] = v.total;
  j["limit"] = v.limit;
  j["offset"] = v.offset;
  return j;
}

// Lists of strings are assigned to the Json directly; statutes hold Statute records and so need
// encode_list.
Json encode(const FilterOptions& v) {
  Json j = Json::object();
  j["counties"] = v.counties;
  j["case_types"] = v.case_types;
  j["case_statuses"] = v.case_statuses;
  j["charge_grades"] = v.charge_grades;
  j["statutes"] = encode_list(v.statutes);
  j["arresting_agencies"] = v.arresting_agencies;
  j["townships"] = v.townships;
  j["courts"] = v.courts;
  return j;
}

// Uses the same key names as FilterOptions for the three lists the records have in common; a
// rename has to be made in both writers.
Json encode(const ContextualFilterOptions& v) {
  Json j = Json::object();
  j["statutes"] = encode_list(v.statutes);
  j["arresting_agencies"] = v.arresting_agencies;
  j["townships"] = v.townships;
  return j;
}

}  // namespace records
