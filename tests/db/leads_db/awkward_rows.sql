-- Rows the generator never makes, for the catalogue tests: NULLs where the readers substitute
-- values, missing related rows, undated events, wildcard characters in names, byte-order
-- traps in the option lists. All in county 'Awkward' (ids 900001..900006) unless noted.
INSERT INTO judges (id, honorific_prefix, given_name, first_initial, middle_name, middle_initials, surname, generational_suffix) VALUES
  (9001, 'Hon.', 'Ada', 'A.', 'Beatrix', 'B.', 'Quill', 'III'),
  (9002, NULL, E'Ann\tMarie', NULL, NULL, NULL, E'Lee\u00a0 Smith', NULL),
  (9003, 'Hon.', 'Nosurname', NULL, NULL, NULL, NULL, NULL),
  (9004, NULL, NULL, 'R.', NULL, NULL, 'Stone', 'Jr.'),
  (9005, 'Hon.', NULL, NULL, NULL, NULL, 'Prefixonly', NULL),
  (9006, NULL, '', 'X.', NULL, NULL, 'Emptygiven', NULL);

INSERT INTO persons (id, given_name, middle_name, surname, generational_suffix, is_organization, phone, email, sex, race,
                     street, city, state, zip, validated_street, validated_city, validated_state, validated_zip,
                     validated_zip4, address_validated, address_deliverable, address_deliverability_status,
                     docket_city, docket_state, docket_zip) VALUES
  (990001, 'Zed_x', 'Q', 'O%Hara', 'Jr.', false, '(555) 010-0001', 'zed@example.com', 'Male', 'White',
   '1 Awkward Way', 'Erie', 'PA', '16501', '1 AWKWARD WAY', 'ERIE', 'PA', '16501', '1234', true, true, 'Deliverable',
   'Erie', 'PA', '16501'),
  (990002, 'Acme Holdings LLC', NULL, NULL, NULL, true, '(555) 010-0002', 'acme@example.com', NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (990003, 'Nina', NULL, 'Empty', NULL, false, NULL, NULL, NULL, NULL,
   '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

INSERT INTO attorneys (id, name, firm, phone) VALUES (99001, 'Dana Counsel, Esq.', 'Counsel LLP', '(555) 010-0100');

INSERT INTO leads (id, docket_number, dnh, case_caption, case_type, case_status, filing_date, county, court_office,
                   defendant_id, plaintiff_id, court_id, judge_id, defendant_attorney_id, plaintiff_attorney_id,
                   primary_charge, charge_count, claim_amount, arresting_agency, township, next_hearing_date, phase1_status) VALUES
  -- nothing joined, NULL texts that read as "", no events
  (900001, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 999999, NULL, 9003, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, 'complete'),
  -- everything joined; undated event besides dated ones
  (900002, 'AW-0002', NULL, 'Acme Holdings LLC v. Zed_x O%Hara', 'Civil', 'Active', '2026-02-01', 'Awkward', 'Awkward Court 1',
   990001, 990002, 7, 9001, 99001, 99001, 'Civil Complaint - Money Judgment', 3, 1500.50, NULL, 'Awkward Township',
   '2027-03-01', 'complete'),
  -- prefix and surname only; NaN claim; a question mark in the caption
  (900003, 'AW-0003', NULL, 'Who? v. What?', 'Criminal', 'Closed', '2026-02-01', 'Awkward', 'Awkward Court 2',
   990003, NULL, 8, 9005, NULL, NULL, 'Retail Theft - Take Merchandise', 1, 'NaN', 'Awkward Agency', NULL,
   '2025-05-01', 'complete'),
  -- latest event earlier than the other two leads' hearings
  (900005, 'AW-0005', NULL, 'Commonwealth v. Nobody', 'Criminal', 'Active', '2026-01-15', 'Awkward', 'Awkward Court 2',
   NULL, NULL, 8, 9004, NULL, NULL, 'Simple Assault', 0, 100000, 'Awkward Agency', 'Awkward Township',
   NULL, 'complete'),
  -- same filing date as 900002 and 900003: the id decides their order
  (900006, 'AW-0006', NULL, 'Commonwealth v. Tie', 'Traffic', 'Active', '2026-02-01', 'Awkward', 'Awkward Court 1',
   NULL, NULL, 7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'complete'),
  -- not complete: never listed by the explorer, but its values reach the fixed option lists
  (900004, 'AW-0004', NULL, 'Pending v. Case', '', 'Odd Status', '2026-02-01', 'Zebra', '', NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'pending'),
  (900007, 'AW-0007', NULL, 'Lower v. Case', 'Civil', 'Active', '2020-01-01', 'apple', 'Apple Court', NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'complete');

INSERT INTO statutes (id, full_code, description, severity_rank, is_felony) VALUES
  (9001, 'AWK 1', NULL, 7, NULL),
  (9002, 'AWK 2', '', 99, true),
  (9003, NULL, 'Codeless Statute', 1, false);

INSERT INTO lead_charges (id, lead_id, sequence_number, statute_id, grade, offense_date, disposition, disposition_date, is_lead_charge) VALUES
  (9900001, 900002, 2, 9001, 'M1', '2026-01-01', NULL, NULL, NULL),
  (9900002, 900002, NULL, NULL, 'S', NULL, 'Dismissed', '2026-03-01', false),
  (9900003, 900002, 1, 9002, 'F1', '2026-01-02', NULL, NULL, true),
  (9900004, 900003, 1, 123456, 'ZZ', NULL, NULL, NULL, true),
  (9900005, 900005, 1, 9003, 'M2', NULL, NULL, NULL, true);

INSERT INTO charges (id, lead_id, description, is_felony) VALUES
  (9900003, 900002, 'Awkward felony', true),
  (9900004, 900003, 'Awkward misdemeanour', false);

INSERT INTO calendar_events (id, lead_id, event_type, event_date, event_time, location, judge_name, status) VALUES
  (9900001, 900002, 'Hearing', '2026-01-10', '09:00 AM', 'Room 1', 'Hon. Ada Quill III', 'Completed'),
  (9900002, 900002, NULL, NULL, NULL, NULL, NULL, NULL),
  (9900003, 900002, 'Trial', '2027-03-01', '01:00 PM', 'Room 2', NULL, 'Scheduled'),
  (9900004, 900003, 'Hearing', '2026-06-01', NULL, NULL, NULL, NULL),
  (9900005, 900005, 'Hearing', '2025-01-01', NULL, NULL, NULL, NULL),
  (9900006, 900005, 'Hearing', '2025-05-01', NULL, NULL, NULL, NULL);

INSERT INTO docket_entries (id, lead_id, filed_date, entry_text, filer, applies_to) VALUES
  (9900001, 900002, '2026-02-01', 'Complaint Filed', 'Plaintiff', NULL),
  (9900002, 900002, NULL, NULL, NULL, NULL),
  (9900003, 900002, '2026-02-15', 'Hearing Scheduled', NULL, 'O%Hara, Zed_x');
