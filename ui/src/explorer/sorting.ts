// Sorting of the rows of one page in the screen; the back end's order stays underneath, so
// rows with equal keys keep it and removing the sort restores it.
import type { LeadRecord } from './types';

export type SortKey =
  | 'docket_number'
  | 'defendant_name'
  | 'plaintiff'
  | 'county'
  | 'case_type'
  | 'case_status'
  | 'filing_date'
  | 'primary_charge'
  | 'claim_amount';

export type Sort = { key: SortKey; direction: 'asc' | 'desc' };

// Ascending, then descending, then back to the server's order.
export function nextSort(current: Sort | null, key: SortKey): Sort | null {
  if (!current || current.key !== key) return { key, direction: 'asc' };
  return current.direction === 'asc' ? { key, direction: 'desc' } : null;
}

const lastFirst = (last: unknown, first: unknown) => `${typeof last === 'string' ? last : ''} ${typeof first === 'string' ? first : ''}`.trim();

function textOf(lead: LeadRecord, key: Exclude<SortKey, 'claim_amount'>): string {
  if (key === 'defendant_name') return lastFirst(lead.defendant_last_name, lead.defendant_first_name);
  if (key === 'plaintiff') return lastFirst(lead.plaintiff_last_name, lead.plaintiff_first_name);
  const value = lead[key];
  return typeof value === 'string' ? value : '';
}

const amountOf = (lead: LeadRecord) => (typeof lead.claim_amount === 'number' ? lead.claim_amount : 0);

export function sortRows(rows: LeadRecord[], sort: Sort | null): LeadRecord[] {
  if (!sort) return rows;
  const sign = sort.direction === 'asc' ? 1 : -1;
  const compare =
    sort.key === 'claim_amount'
      ? (a: LeadRecord, b: LeadRecord) => amountOf(a) - amountOf(b)
      : (a: LeadRecord, b: LeadRecord) => textOf(a, sort.key as Exclude<SortKey, 'claim_amount'>).localeCompare(textOf(b, sort.key as Exclude<SortKey, 'claim_amount'>));
  // Array.prototype.sort is stable, so equal keys keep the server's order.
  return [...rows].sort((a, b) => sign * compare(a, b));
}
