-- Recommended indexes of a leads database for the catalogue's statements. Partial indexes
-- cover only complete leads, the only ones the explorer lists; trigram indexes serve the
-- ILIKE '%...%' name and text searches.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- Pages: the default order and the other sort keys, with the id tie-break.
CREATE INDEX IF NOT EXISTS leads_complete_filing_idx ON leads (filing_date, id) WHERE phase1_status = 'complete';
CREATE INDEX IF NOT EXISTS leads_complete_county_idx ON leads (county, filing_date, id) WHERE phase1_status = 'complete';
CREATE INDEX IF NOT EXISTS leads_complete_case_type_idx ON leads (case_type, filing_date, id) WHERE phase1_status = 'complete';
CREATE INDEX IF NOT EXISTS leads_complete_claim_idx ON leads (claim_amount, id) WHERE phase1_status = 'complete';
CREATE INDEX IF NOT EXISTS leads_court_office_idx ON leads (court_office);
CREATE INDEX IF NOT EXISTS leads_defendant_idx ON leads (defendant_id);
CREATE INDEX IF NOT EXISTS leads_plaintiff_idx ON leads (plaintiff_id);

-- The explorer's contextual option lists and counts for its usual filter (case type, counties,
-- case status, filing dates) from the index alone. The person ids ride along: the planner still
-- asks for the columns of the left joins to persons even when it drops those joins.
CREATE INDEX IF NOT EXISTS leads_complete_options_idx ON leads (case_type, county, filing_date)
  INCLUDE (id, case_status, defendant_id, plaintiff_id, arresting_agency, township) WHERE phase1_status = 'complete';

-- Free-text search over docket number, caption and primary charge.
CREATE INDEX IF NOT EXISTS leads_docket_trgm_idx ON leads USING gin (docket_number gin_trgm_ops);
CREATE INDEX IF NOT EXISTS leads_caption_trgm_idx ON leads USING gin (case_caption gin_trgm_ops);
CREATE INDEX IF NOT EXISTS leads_primary_charge_trgm_idx ON leads USING gin (primary_charge gin_trgm_ops);

-- Defendant and plaintiff name search.
CREATE INDEX IF NOT EXISTS persons_given_trgm_idx ON persons USING gin (given_name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS persons_surname_trgm_idx ON persons USING gin (surname gin_trgm_ops);
CREATE INDEX IF NOT EXISTS persons_full_name_trgm_idx ON persons USING gin ((given_name || ' ' || surname) gin_trgm_ops);

-- Per-lead lists and the sub-queries of the filter.
CREATE INDEX IF NOT EXISTS calendar_events_lead_date_idx ON calendar_events (lead_id, event_date DESC NULLS LAST);
CREATE INDEX IF NOT EXISTS lead_charges_lead_idx ON lead_charges (lead_id, sequence_number);
CREATE INDEX IF NOT EXISTS lead_charges_lead_statute_idx ON lead_charges (lead_id, statute_id);
CREATE INDEX IF NOT EXISTS lead_charges_grade_idx ON lead_charges (grade, lead_id);
CREATE INDEX IF NOT EXISTS lead_charges_statute_idx ON lead_charges (statute_id, lead_id);
CREATE INDEX IF NOT EXISTS charges_felony_idx ON charges (lead_id) WHERE is_felony;
CREATE INDEX IF NOT EXISTS docket_entries_lead_idx ON docket_entries (lead_id, filed_date DESC);
CREATE INDEX IF NOT EXISTS statutes_full_code_idx ON statutes (full_code);

ANALYZE persons, attorneys, judges, leads, statutes, lead_charges, charges, calendar_events, docket_entries;
