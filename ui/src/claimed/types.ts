// Records of the claimed-lead commands as this screen reads them (snake_case, as answered).
import type { Lead } from '@/types/records';

export const OUTREACH_FLAGS = ['mailed', 'emailed', 'texted', 'responded', 'hired'] as const;
export type OutreachFlag = (typeof OUTREACH_FLAGS)[number];

export type ClaimedLead = {
  id: string;
  tenant_id?: string;
  user_id?: string;
  lead_id: number;
  docket_number: string;
  claimed_at: string;
  notes: string | null;
  enriched: boolean;
  exported: boolean;
  validated: boolean;
  enriched_at?: string | null;
  exported_at?: string | null;
  validated_at?: string | null;
} & Partial<Record<OutreachFlag, boolean>> &
  Partial<Record<`${OutreachFlag}_at`, string | null>>;

export type ClaimedLeadWithLead = ClaimedLead & { lead: Lead | null };

export type LeadCharge = {
  id: number;
  statute?: string | null;
  grade?: string | null;
  description?: string | null;
};

export type CalendarEvent = {
  id: number;
  event_type?: string | null;
  event_date: string;
  event_time?: string | null;
};

export type ClaimedLeadDetails = ClaimedLeadWithLead & { charges: LeadCharge[]; events: CalendarEvent[] };

export type EnrichLeadResult = { success: boolean; message?: string | null };
export type ValidateAddressResult = { success: boolean; deliverable?: boolean; message?: string | null };

export type EnrichmentBatchResult = { total: number; successful: number; failed: number };
export type ValidationItemResult = {
  claimed_lead_id: string;
  success: boolean;
  deliverable: boolean;
  status: string;
  message?: string | null;
};
export type ValidationBatchResult = {
  total: number;
  successful: number;
  failed: number;
  results?: ValidationItemResult[] | null;
};

export type ExportRuleSummary = {
  id: string;
  name: string;
  target_column: string;
  enabled: boolean;
  action?: { type?: string } | null;
};

export type PresortStatistics = {
  total_pieces?: number;
  five_digit_count?: number;
  three_digit_count?: number;
  aadc_count?: number;
  mixed_count?: number;
  excluded_count?: number;
  estimated_savings_percent?: number;
  meets_minimum?: boolean;
  warnings?: string[];
};

export type PresortSummary = {
  five_digit_bundles?: number;
  three_digit_bundles?: number;
  aadc_bundles?: number;
  mixed_bundles?: number;
};

export type ExportResult =
  | { kind: 'local'; file_path: string; count: number }
  | { kind: 'cloud'; cloud_path: string; count: number }
  | { kind: 'local-presort'; file_path: string; total_leads: number; bundle_count: number; excluded_count: number; statistics?: PresortSummary }
  | { kind: 'cloud-presort'; cloud_path: string; total_leads: number; bundle_count: number; excluded_count: number; statistics?: PresortSummary };

export type ProgressPayload = {
  total: number;
  completed: number;
  successful: number;
  failed: number;
  skipped: number;
  retried: number;
  rate_limited: boolean;
};

export type ExportProgress = { current: number; total: number; message: string; step: string };
