// How a history entry is shown: its label and its time.
import { isValid, parseISO } from 'date-fns';

const LABELS: Record<string, string> = {
  dui: 'DUI Letter',
  traffic: 'Traffic Letter',
  criminal: 'Criminal Letter',
  civil: 'Civil Letter',
  custom: 'Custom Letter',
};

export function letterLabel(letterType: string | null): string {
  if (!letterType) return 'Letter';
  return LABELS[letterType.toLowerCase()] ?? letterType;
}

// The created_at text, RFC 3339 or the database's "2026-12-15 21:24:27.447983+00" form, as a
// local date and time in the user's locale; unreadable text is shown as is.
export function createdAtText(createdAt: string): string {
  const date = parseISO(createdAt);
  return isValid(date) ? date.toLocaleString() : createdAt;
}
