// Palette and number, label and period formats of the analytics charts.
import { format, isValid, parse, parseISO } from 'date-fns';
import { periodKeys, weekMonday } from './periods';
import type { TimeSeriesPointV2 } from './types';

export const CHART_COLORS = {
  primary: ['#3B82F6', '#60A5FA', '#93C5FD', '#BFDBFE', '#DBEAFE'],
  categorical: ['#3B82F6', '#10B981', '#F59E0B', '#EF4444', '#8B5CF6', '#EC4899', '#06B6D4', '#84CC16', '#F97316', '#6366F1'],
  caseType: {
    Criminal: '#EF4444',
    Civil: '#3B82F6',
    Traffic: '#F59E0B',
    'Non-Traffic': '#8B5CF6',
    'Landlord Tenant': '#10B981',
    // The catalogue spells the type with a slash.
    'Landlord/Tenant': '#10B981',
  } as Record<string, string>,
};

export function categoricalColor(i: number): string {
  return CHART_COLORS.categorical[((i % 10) + 10) % 10];
}

// Colours no named case type uses, for the others ("Unknown", a type new to the catalogue).
const SPARE_COLORS = CHART_COLORS.categorical.filter((c) => !Object.values(CHART_COLORS.caseType).includes(c));

// The one colour of a case type in every chart; an unnamed type keeps one by its name.
export function caseTypeColor(name: string): string {
  if (Object.prototype.hasOwnProperty.call(CHART_COLORS.caseType, name)) return CHART_COLORS.caseType[name];
  let hash = 0;
  for (const ch of name) hash = (hash * 31 + (ch.codePointAt(0) ?? 0)) >>> 0;
  return SPARE_COLORS[hash % SPARE_COLORS.length];
}

const whole = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

export function formatNumber(value: number): string {
  return whole.format(value);
}

export function formatPercent(value: number, total: number): string {
  if (total === 0) return '0%';
  return `${((value / total) * 100).toFixed(1)}%`;
}

export function truncateLabel(text: string, n: number): string {
  return text.length <= n ? text : `${text.slice(0, n - 3)}...`;
}

// A label of at most n characters that keeps its start and its end, where names of one kind
// differ ("Magisterial…Court 05-2-14"): the end starts at a word where it can.
export function middleTruncate(text: string, n: number): string {
  if (text.length <= n) return text;
  const keep = n - 1;
  let tail = text.slice(text.length - Math.ceil(keep * 0.6));
  const space = tail.indexOf(' ');
  if (text[text.length - tail.length - 1] !== ' ' && space >= 0 && space < tail.length - 1) tail = tail.slice(space + 1);
  return `${text.slice(0, keep - tail.length).trimEnd()}…${tail}`;
}

export function formatAxisValue(value: number): string {
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(0)}K`;
  return String(value);
}

export function formatAverage(value: number): string {
  if (value < 1) return value.toFixed(1);
  return Math.round(value).toLocaleString();
}

// "Mar 7" for days, the Monday that starts an ISO week for "2025-W01" keys, "Jan '25" for months.
export function formatPeriodLabel(key: string, granularity: string): string {
  if (granularity === 'day') {
    const d = parseISO(key);
    return isValid(d) ? format(d, 'MMM d') : key;
  }
  if (granularity === 'month') {
    const d = parse(key, 'yyyy-MM', new Date());
    return isValid(d) ? format(d, "MMM ''yy") : key;
  }
  const monday = weekMonday(key);
  return monday ? format(monday, 'MMM d') : key;
}

export type OverTimeRow = { date: string; rawDate: string; [series: string]: string | number };

// Chart rows from the points: one row per period of the range (an open bound ends at the data),
// periods without filings included, with one "Total" or a value per selected case type
// ("Unknown" for none), 0 where nothing was filed. An empty selection means every type.
export function buildOverTimeSeries(
  points: TimeSeriesPointV2[] | undefined,
  granularity: string,
  byCaseType: boolean,
  selected: string[],
  range: { from: string | null; to: string | null } = { from: null, to: null },
): { rows: OverTimeRow[]; series: string[] } {
  if (!points || points.length === 0) return { rows: [], series: [] };
  const keys = periodKeys(range.from, range.to, granularity, points.map((p) => p.date));
  const byDate = new Map<string, OverTimeRow>(
    keys.map((key) => [key, { date: formatPeriodLabel(key, granularity), rawDate: key }]),
  );
  if (!byCaseType) {
    for (const row of byDate.values()) row.Total = 0;
    for (const p of points) (byDate.get(p.date) as OverTimeRow).Total = p.value;
    return { rows: [...byDate.values()], series: [] };
  }
  const series = new Set<string>();
  for (const p of points) series.add(p.case_type ? p.case_type : 'Unknown');
  const drawn = [...series].filter((t) => selected.length === 0 || selected.includes(t));
  for (const row of byDate.values()) for (const type of drawn) row[type] = 0;
  for (const p of points) {
    const type = p.case_type ? p.case_type : 'Unknown';
    if (!drawn.includes(type)) continue;
    (byDate.get(p.date) as OverTimeRow)[type] = p.value;
  }
  return { rows: [...byDate.values()], series: [...series].sort() };
}
