// How the Lead Explorer's stored filter turns into requests: the effective filter of the
// table, the reduced filter and cache key of the contextual options, and the edits that
// controls make (case-type switch, filing-date presets, dollar amounts).
import { subDays } from 'date-fns';
import { dateKey, type StoreFilter } from '@/store/defaults';
import type { LeadFilter } from '@/types/records';

export const CRIMINAL_SIDE = ['Criminal', 'Traffic', 'Non-Traffic'];
export const CIVIL_SIDE = ['Civil', 'Landlord Tenant'];
export const FALLBACK_CASE_TYPES = ['Criminal', 'Traffic', 'Non-Traffic', 'Civil', 'Landlord Tenant'];

// A filter taken over from a saved search may lack a list or hold null; both read as empty.
export function list<T>(value: readonly T[] | null | undefined): T[] {
  return Array.isArray(value) ? [...value] : [];
}

export function firstCaseType(filter: LeadFilter): string | undefined {
  return list(filter.case_types)[0];
}

export const isCriminalSide = (caseType: string | null | undefined) => !!caseType && CRIMINAL_SIDE.includes(caseType);
export const isCivilSide = (caseType: string | null | undefined) => !!caseType && CIVIL_SIDE.includes(caseType);

// The filter the table sends: the stored one with the claimed ids as exclusions while hiding.
export function effectiveFilter(filter: LeadFilter, hideClaimed: boolean, claimedIds: number[] | undefined): LeadFilter {
  const exclude = hideClaimed && claimedIds && claimedIds.length > 0 ? claimedIds : [];
  return { ...filter, exclude_lead_ids: exclude };
}

// The contextual options are drawn without the choices they offer.
export function contextualRequest(filter: LeadFilter): LeadFilter {
  const rest: LeadFilter = { ...filter };
  delete rest.statutes;
  delete rest.arresting_agencies;
  delete rest.townships;
  delete rest.exclude_lead_ids;
  return rest;
}

// The seven fields whose change fetches the contextual options again, in a fixed order.
export function contextualKeyText(filter: LeadFilter): string {
  return JSON.stringify({
    case_types: filter.case_types,
    counties: filter.counties,
    case_statuses: filter.case_statuses,
    filing_date_from: filter.filing_date_from,
    filing_date_to: filter.filing_date_to,
    courts: filter.courts,
    charge_grades: filter.charge_grades,
  });
}

// Choosing a case type drops the choices that belong to particular types.
export function caseTypeChange(caseType: string): Partial<StoreFilter> {
  return {
    case_types: [caseType],
    statutes: [],
    charge_grades: [],
    plaintiff_names: [],
    arresting_agencies: [],
    townships: [],
    claim_amount_min: undefined,
    claim_amount_max: undefined,
  };
}

export const FILING_PRESETS = [
  { label: 'Today', days: 0 },
  { label: 'Last 3 Days', days: 3 },
  { label: 'Last 7 Days', days: 7 },
  { label: 'Last 30 Days', days: 30 },
  { label: 'All Time', days: null },
] as const;

export function filingPreset(days: number | null, now: Date): Partial<StoreFilter> {
  if (days === null) return { filing_date_from: undefined, filing_date_to: undefined };
  return { filing_date_from: dateKey(subDays(now, days)), filing_date_to: dateKey(now) };
}

// The dollar text of a field in cents; empty when absent or 0.
export function dollarsText(cents: number | null | undefined): string {
  return typeof cents === 'number' && cents !== 0 ? String(cents / 100) : '';
}

// Cents of a typed dollar text (fractions of a cent kept), or absent for an empty or unreadable text.
export function centsOf(text: string): number | undefined {
  if (text.trim() === '') return undefined;
  const dollars = Number(text);
  if (!Number.isFinite(dollars)) return undefined;
  return Number((dollars * 100).toFixed(6));
}

// A stored day "yyyy-MM-dd" as a local date for the date pickers.
export function dayDate(value: string | null | undefined): Date | undefined {
  if (!value || !/^\d{4}-\d{2}-\d{2}$/.test(value)) return undefined;
  const [y, m, d] = value.split('-').map(Number);
  return new Date(y, m - 1, d);
}
