// The Claimed Leads list's filter state and how it becomes the command filter; pure helpers.
import type { DateRange } from 'react-day-picker';
import type { ClaimedLeadQuery } from '@/lib/commands';
import { dateKey } from '@/store/defaults';
import type { ClaimedLeadWithLead } from './types';

export type EnrichedChoice = 'all' | 'enriched' | 'not-enriched';
export type ExportedChoice = 'all' | 'exported' | 'not_exported';
export type ValidatedChoice = 'all' | 'validated' | 'not_validated';

export type ListFilters = {
  search: string;
  enriched: EnrichedChoice;
  exported: ExportedChoice;
  validated: ValidatedChoice;
  claimed: DateRange | undefined;
  filed: DateRange | undefined;
};

export const EMPTY_FILTERS: ListFilters = {
  search: '',
  enriched: 'all',
  exported: 'all',
  validated: 'all',
  claimed: undefined,
  filed: undefined,
};

const choice = (value: string, yes: string): boolean | undefined => (value === 'all' ? undefined : value === yes);
const day = (date: Date | undefined) => (date ? dateKey(date) : undefined);

// The filter object the list commands take; keys without a value are left out.
export function toQuery(f: ListFilters): ClaimedLeadQuery {
  const query: ClaimedLeadQuery = {
    enriched: choice(f.enriched, 'enriched'),
    exported: choice(f.exported, 'exported'),
    validated: choice(f.validated, 'validated'),
    claimedFrom: day(f.claimed?.from),
    claimedTo: day(f.claimed?.to),
    filingFrom: day(f.filed?.from),
    filingTo: day(f.filed?.to),
    search: f.search === '' ? undefined : f.search,
  };
  for (const key of Object.keys(query) as (keyof ClaimedLeadQuery)[]) if (query[key] === undefined) delete query[key];
  return query;
}

export function hasActiveFilters(f: ListFilters): boolean {
  return (
    f.search !== '' || f.enriched !== 'all' || f.exported !== 'all' || f.validated !== 'all' || !!f.claimed?.from || !!f.filed?.from
  );
}

export type SortDirection = 'asc' | 'desc';
export type SortState = { column: 'filing_date' | null; direction: SortDirection };

// unsorted -> ascending -> descending -> unsorted
export function nextSort(sort: SortState): SortState {
  if (sort.column === null) return { column: 'filing_date', direction: 'asc' };
  if (sort.direction === 'asc') return { column: 'filing_date', direction: 'desc' };
  return { column: null, direction: 'asc' };
}

// Reorders one loaded page by filing date; the back end's order stays when unsorted.
export function sortPage(rows: ClaimedLeadWithLead[], sort: SortState): ClaimedLeadWithLead[] {
  if (sort.column === null) return rows;
  const text = (row: ClaimedLeadWithLead) => String(row.lead?.filing_date ?? '');
  const sorted = [...rows].sort((a, b) => text(a).localeCompare(text(b)));
  return sort.direction === 'desc' ? sorted.reverse() : sorted;
}
