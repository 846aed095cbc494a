// Display helpers shared by every screen: dates, money, names and badge colours, in US English.
import { format, isValid, parse, parseISO } from 'date-fns';

const DAY_TEXT = /^\d{4}-\d{2}-\d{2}$/;

function readDateTime(text: string): Date | null {
  const iso = parseISO(text);
  if (isValid(iso)) return iso;
  const loose = new Date(text);
  return isValid(loose) ? loose : null;
}

// "Jan 5, 2025"; a bare calendar day is read in local time so it never shifts by a zone.
export function formatDate(value: string | null | undefined): string {
  if (!value) return '-';
  const date = DAY_TEXT.test(value) ? parse(value, 'yyyy-MM-dd', new Date()) : readDateTime(value);
  if (!date || !isValid(date)) return value;
  return format(date, 'MMM d, yyyy');
}

// "Jan 5, 2025, 3:07 PM" in local time.
export function formatDateTime(value: string | null | undefined): string {
  if (!value) return '-';
  const date = readDateTime(value);
  if (!date) return value;
  return format(date, 'MMM d, yyyy, h:mm a');
}

// "1 lead", "3 leads": a count with its noun, plural unless the count is 1.
export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

const currency = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', minimumFractionDigits: 2 });

// US dollars with two decimals; callers holding cents divide by 100 first.
export function formatCurrency(value: number | null | undefined): string {
  if (value === null || value === undefined) return '-';
  return currency.format(value);
}

type NamePart = string | null | undefined;

const present = (parts: NamePart[]) => parts.map((p) => (p ?? '').trim()).filter((p) => p !== '');

export function joinNameParts(...parts: NamePart[]): string {
  const kept = present(parts.slice(0, 3));
  return kept.length ? kept.join(' ') : '-';
}

export function formatFullName(first: NamePart, middle: NamePart, last: NamePart, suffix?: NamePart): string {
  const kept = present([first, middle, last]);
  if (!kept.length) return 'Unknown';
  const end = (suffix ?? '').trim();
  return end ? `${kept.join(' ')} ${end}` : kept.join(' ');
}

export type StatusVariant = 'active' | 'closed' | 'inactive' | 'secondary';
export type CaseTypeVariant = 'criminal' | 'civil' | 'traffic' | 'non-traffic' | 'landlord-tenant' | 'secondary';

const STATUS_VARIANTS = new Map<string, StatusVariant>([
  ['active', 'active'],
  ['closed', 'closed'],
  ['inactive', 'inactive'],
]);
const CASE_TYPE_VARIANTS = new Map<string, CaseTypeVariant>([
  ['criminal', 'criminal'],
  ['civil', 'civil'],
  ['traffic', 'traffic'],
  ['non-traffic', 'non-traffic'],
  ['landlord tenant', 'landlord-tenant'],
]);

export function statusBadgeVariant(status: string | null | undefined): StatusVariant {
  return STATUS_VARIANTS.get((status ?? '').toLowerCase()) ?? 'secondary';
}

export function caseTypeBadgeVariant(caseType: string | null | undefined): CaseTypeVariant {
  return CASE_TYPE_VARIANTS.get((caseType ?? '').toLowerCase()) ?? 'secondary';
}

const GRADE_CLASSES = new Map<string, string>([
  ['F', 'bg-red-100 text-red-800'],
  ['M', 'bg-orange-100 text-orange-800'],
  ['S', 'bg-yellow-100 text-yellow-800'],
]);

// Colours of a charge-grade label, by the grade's first letter.
export function chargeGradeClasses(grade: string | null | undefined): string {
  return GRADE_CLASSES.get((grade ?? '').charAt(0).toUpperCase()) ?? 'bg-muted text-muted-foreground';
}

export { mergeClasses } from './utils';
