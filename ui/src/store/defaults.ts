// Shared defaults that several screens start from.
import type { LeadFilter } from '@/types/records';

// The local calendar date as "yyyy-MM-dd".
export function dateKey(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export type StoreFilter = LeadFilter & {
  counties: string[];
  case_types: string[];
  case_statuses: string[];
  plaintiff_names: string[];
  statutes: string[];
  charge_grades: string[];
  exclude_lead_ids: number[];
  arresting_agencies: string[];
  townships: string[];
  courts: string[];
};

export function defaultLeadFilter(today: string): StoreFilter {
  return {
    counties: [],
    case_types: ['Criminal'],
    case_statuses: ['Active'],
    filing_date_from: today,
    filing_date_to: today,
    plaintiff_names: [],
    statutes: [],
    charge_grades: [],
    exclude_lead_ids: [],
    arresting_agencies: [],
    townships: [],
    courts: [],
  };
}

export const DEFAULT_EMAIL_SETTINGS = { provider: 'none', enabled: false, smtp_use_tls: true } as const;

export const WEBHOOK_EVENTS = [
  { id: 'lead_claimed', label: 'Lead Claimed', description: 'When a lead is claimed/downloaded' },
  { id: 'lead_exported', label: 'Lead Exported', description: 'When leads are exported to CSV' },
  { id: 'saved_search_created', label: 'Saved Search Created', description: 'When a new saved search is created' },
  { id: 'saved_search_deleted', label: 'Saved Search Deleted', description: 'When a saved search is deleted' },
] as const;
