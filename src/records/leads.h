// Records of the leads catalogue as the front end receives them: a lead, its charges, calendar
// events and docket entries, a page of leads and the filter option lists, each with its JSON
// writer (keys in field order, absent values as null). Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"

namespace records {

// Plain members are the ones a lead always carries: id, docket number, county and court office.
// The others are optional, so "not known" stays distinct from an empty string or zero. The member
// order sets the key order that the writer follows. Dates and times are held as text, and nothing
// in the type checks their format.
struct Lead {
  std::int64_t id = 0;
  std::string docket_number;
  std::optional<std::string> dnh;
  std::optional<std::string> case_caption;
  std::optional<std::string> case_type;
  std::optional<std::string> case_status;
  std::optional<std::string> filing_date;
  std::string county;
  std::string court_office;
  std::optional<std::string> otn;
  std::optional<std::string> complaint_number;
  std::optional<std::string> incident_number;
  std::optional<std::string> primary_participant;
  std::optional<std::string> dob;
  std::optional<std::string> docket_sheet_url;
  std::optional<std::string> court_summary_url;
  // An absent id means that no linked record is given; 0 would be a present value, so test with
  // has_value() and not against zero.
  std::optional<std::int64_t> defendant_id;
  std::optional<std::int64_t> plaintiff_id;
  std::optional<std::int64_t> court_id;
  std::optional<std::int64_t> judge_id;
  std::optional<std::string> judge_name;
  std::optional<std::string> next_hearing_date;
  std::optional<std::string> next_hearing_time;
  std::optional<std::string> next_hearing_type;
  std::optional<std::string> primary_charge;
  std::optional<std::int32_t> charge_count;
  // A double, so sums and comparisons for equality are subject to binary rounding; an amount such
  // as 0.1 has no exact form.
  std::optional<double> claim_amount;
  std::optional<std::string> arresting_agency;
  std::optional<std::string> township;
  std::optional<std::string> defendant_first_name;
  std::optional<std::string> defendant_last_name;
  std::optional<std::string> defendant_middle_name;
  std::optional<std::string> defendant_suffix;
  std::optional<std::string> defendant_phone;
  std::optional<std::string> defendant_email;
  std::optional<std::string> defendant_sex;
  std::optional<std::string> defendant_race;
  // The first of three groups of defendant address fields, followed by the validated and the
  // docket ones. They are stored separately, so one group can be filled while another is absent,
  // and setting one doesn't update the others.
  std::optional<std::string> defendant_city;
  std::optional<std::string> defendant_state;
  std::optional<std::string> defendant_zip;
  std::optional<std::string> defendant_street;
  std::optional<std::string> defendant_validated_street;
  std::optional<std::string> defendant_validated_city;
  std::optional<std::string> defendant_validated_state;
  std::optional<std::string> defendant_validated_zip;
  std::optional<std::string> defendant_validated_zip4;
  // An optional bool has a trap: used directly as a condition it tells whether a value is present,
  // not whether it is true. Use value_or(false) or compare with true.
  std::optional<bool> defendant_address_validated;
  std::optional<bool> defendant_address_deliverable;
  std::optional<std::string> defendant_address_deliverability_status;
  std::optional<std::string> defendant_docket_city;
  std::optional<std::string> defendant_docket_state;
  std::optional<std::string> defendant_docket_zip;
  std::optional<std::string> plaintiff_first_name;
  std::optional<std::string> plaintiff_last_name;
  // The same three states as the address flags: organization, not an organization, or not known.
  std::optional<bool> plaintiff_is_organization;
  std::optional<std::string> plaintiff_phone;
  std::optional<std::string> plaintiff_email;
  std::optional<std::string> defendant_attorney_name;
  std::optional<std::string> defendant_attorney_firm;
  std::optional<std::string> defendant_attorney_phone;
  std::optional<std::string> plaintiff_attorney_name;
  std::optional<std::string> plaintiff_attorney_firm;
  std::optional<std::string> plaintiff_attorney_phone;
};

// Clears the defendant's phone, e-mail, street, city, state and ZIP; everything else stays.
void clear_defendant_contact_fields(Lead& lead);
// Clears the eight contact fields that catalogue browsing never shows: the defendant's phone,
// e-mail, street, city, state and ZIP and the plaintiff's phone and e-mail.
void clear_lead_contact_fields(Lead& lead);

// Refers to its lead by lead_id instead of being held inside Lead, so charges are passed around
// separately, and the type itself doesn't ensure that the lead exists.
struct LeadCharge {
  std::int64_t id = 0;
  std::int64_t lead_id = 0;
  // Optional, so code that sorts by it has to decide where charges without a number go;
  // std::optional's own ordering puts empty ones first.
  std::optional<std::int32_t> sequence_number;
  std::optional<std::string> statute;
  std::optional<std::string> grade;
  std::string description;
  std::optional<std::string> offense_date;
  std::optional<std::string> disposition;
  std::optional<std::string> disposition_date;
  // Unlike the optional flags of Lead this has no "not known" state: a record whose filler forgets
  // to set it reads as false. The same holds for is_felony.
  bool is_lead_charge = false;
  std::optional<std::int32_t> severity_rank;
  bool is_felony = false;
};

// Linked to its lead by id, like a charge. The type and date are plain strings that start empty,
// so they must be filled in; the other details may be absent.
struct CalendarEvent {
  std::int64_t id = 0;
  std::int64_t lead_id = 0;
  std::string event_type;
  std::string event_date;
  std::optional<std::string> event_time;
  std::optional<std::string> location;
  std::optional<std::string> judge_name;
  std::optional<std::string> status;
};

// The filing date and the text are plain members and the other two details optional; an entry
// without a filer is written with a null filer.
struct DocketEntry {
  std::int64_t id = 0;
  std::int64_t lead_id = 0;
  std::string filed_date;
  std::string entry_text;
  std::optional<std::string> filer;
  std::optional<std::string> applies_to;
};

// The code is the one required part; a statute without a description keeps nullopt, not an empty
// text.
struct Statute {
  std::string full_code;
  std::optional<std::string> description;
};

// The page owns its leads, so clearing fields in them doesn't touch the records they were copied
// from. The total is 64-bit while limit and offset are 32-bit, so convert with care when computing
// one from the other.
struct LeadsPage {
  std::vector<Lead> leads;
  std::int64_t total = 0;
  std::int32_t limit = 0;
  std::int32_t offset = 0;
};

// The lists have no optional wrapper: "no choices" is simply an empty list. Statutes are records
// where the rest are strings, because each may carry a description beside its code.
struct FilterOptions {
  std::vector<std::string> counties;
  std::vector<std::string> case_types;
  std::vector<std::string> case_statuses;
  std::vector<std::string> charge_grades;
  std::vector<Statute> statutes;
  std::vector<std::string> arresting_agencies;
  std::vector<std::string> townships;
  std::vector<std::string> courts;
};

// Holds three of the lists of FilterOptions with the same names and element types; keep them alike
// when one changes.
struct ContextualFilterOptions {
  std::vector<Statute> statutes;
  std::vector<std::string> arresting_agencies;
  std::vector<std::string> townships;
};

// The writers take the record by const reference and can't blank anything in it, so contact fields
// have to be cleared on the lead beforehand.
codec::Json encode(const Lead& v);
codec::Json encode(const LeadCharge& v);
codec::Json encode(const CalendarEvent& v);
codec::Json encode(const DocketEntry& v);
codec::Json encode(const Statute& v);
codec::Json encode(const LeadsPage& v);
codec::Json encode(const FilterOptions& v);
codec::Json encode(const ContextualFilterOptions& v);

}  // namespace records
