-- Tables of the synthetic leads catalogue, with the columns and types the back end reads.
-- Ids are integer, dates and times text (day keys "YYYY-MM-DD", times "09:30 AM").
SET client_min_messages = warning;
DROP TABLE IF EXISTS docket_entries, calendar_events, charges, lead_charges, statutes, leads, judges, attorneys, persons CASCADE;

CREATE TABLE persons (
  id integer PRIMARY KEY,
  given_name text,
  middle_name text,
  surname text,
  generational_suffix text,
  is_organization boolean,
  phone text,
  email text,
  sex text,
  race text,
  street text,
  city text,
  state text,
  zip text,
  validated_street text,
  validated_city text,
  validated_state text,
  validated_zip text,
  validated_zip4 text,
  address_validated boolean,
  address_deliverable boolean,
  address_deliverability_status text,
  docket_city text,
  docket_state text,
  docket_zip text
);

CREATE TABLE attorneys (
  id integer PRIMARY KEY,
  name text,
  firm text,
  phone text
);

CREATE TABLE judges (
  id integer PRIMARY KEY,
  honorific_prefix text,
  given_name text,
  first_initial text,
  middle_name text,
  middle_initials text,
  surname text,
  generational_suffix text
);

CREATE TABLE leads (
  id integer PRIMARY KEY,
  docket_number text,
  dnh text,
  case_caption text,
  case_type text,
  case_status text,
  filing_date text,
  county text,
  court_office text,
  otn text,
  complaint_number text,
  incident_number text,
  primary_participant text,
  dob text,
  docket_sheet_url text,
  court_summary_url text,
  defendant_id integer,
  plaintiff_id integer,
  court_id integer,
  judge_id integer,
  defendant_attorney_id integer,
  plaintiff_attorney_id integer,
  primary_charge text,
  charge_count integer,
  claim_amount numeric(14, 2),
  arresting_agency text,
  township text,
  next_hearing_date text,
  phase1_status text
);

CREATE TABLE statutes (
  id integer PRIMARY KEY,
  full_code text,
  description text,
  severity_rank integer,
  is_felony boolean
);

CREATE TABLE lead_charges (
  id integer PRIMARY KEY,
  lead_id integer NOT NULL,
  sequence_number integer,
  statute_id integer,
  grade text,
  offense_date text,
  disposition text,
  disposition_date text,
  is_lead_charge boolean
);

CREATE TABLE charges (
  id integer PRIMARY KEY,
  lead_id integer NOT NULL,
  description text,
  is_felony boolean
);

CREATE TABLE calendar_events (
  id integer PRIMARY KEY,
  lead_id integer NOT NULL,
  event_type text,
  event_date text,
  event_time text,
  location text,
  judge_name text,
  status text
);

CREATE TABLE docket_entries (
  id integer PRIMARY KEY,
  lead_id integer NOT NULL,
  filed_date text,
  entry_text text,
  filer text,
  applies_to text
);
