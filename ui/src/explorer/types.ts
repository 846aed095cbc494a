// Records of the lead-catalogue and saved-search commands as the Lead Explorer reads them
// (snake_case, as the back end answers).
import type { Lead, Statute } from '@/types/records';

export type LeadCharge = {
  id: number;
  lead_id?: number;
  sequence_number?: number | null;
  statute?: string | null;
  grade?: string | null;
  description?: string | null;
  offense_date?: string | null;
  disposition?: string | null;
  disposition_date?: string | null;
  is_lead_charge?: boolean;
  severity_rank?: number | null;
  is_felony?: boolean;
};

export type CalendarEvent = {
  id: number;
  lead_id?: number;
  event_type: string;
  event_date: string;
  event_time?: string | null;
  location?: string | null;
  judge_name?: string | null;
  status?: string | null;
};

export type DocketEntry = {
  id: number;
  lead_id?: number;
  filed_date: string;
  entry_text: string;
  filer?: string | null;
  applies_to?: string | null;
};

export type SavedSearch = {
  id: string;
  tenant_id?: string;
  user_id?: string;
  name: string;
  description?: string | null;
  filters_json: string;
  created_at?: string;
  updated_at?: string;
};

export type LeadPage = { leads: Lead[]; total: number };

export type FilterOptions = {
  counties: string[];
  case_types: string[];
  case_statuses: string[];
  courts: string[];
  charge_grades: string[];
};

export type ContextualOptions = { statutes: Statute[]; arresting_agencies: string[]; townships: string[] };

type Text = string | null | undefined;

// The fields of a catalogue lead that the table and the detail panel read.
export type LeadRecord = Lead & {
  case_caption?: Text;
  otn?: Text;
  complaint_number?: Text;
  incident_number?: Text;
  dob?: Text;
  docket_sheet_url?: Text;
  court_summary_url?: Text;
  next_hearing_date?: Text;
  next_hearing_time?: Text;
  next_hearing_type?: Text;
  primary_charge?: Text;
  claim_amount?: number | null;
  arresting_agency?: Text;
  township?: Text;
  defendant_first_name?: Text;
  defendant_middle_name?: Text;
  defendant_last_name?: Text;
  defendant_suffix?: Text;
  defendant_sex?: Text;
  defendant_race?: Text;
  defendant_phone?: Text;
  defendant_email?: Text;
  plaintiff_first_name?: Text;
  plaintiff_last_name?: Text;
  plaintiff_is_organization?: boolean | null;
  plaintiff_phone?: Text;
  plaintiff_email?: Text;
  defendant_attorney_name?: Text;
  defendant_attorney_firm?: Text;
  defendant_attorney_phone?: Text;
  plaintiff_attorney_name?: Text;
  plaintiff_attorney_firm?: Text;
  plaintiff_attorney_phone?: Text;
};
