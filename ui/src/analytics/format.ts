// Palette and number, label and period formats of the analytics charts.
import { addDays, format, isValid, parse, parseISO, startOfISOWeek } from 'date-fns';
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

export function caseTypeColor(name: string): string {
  return Object.prototype.hasOwnProperty.call(CHART_COLORS.caseType, name)
    ? CHART_COLORS.caseType[name]
    : CHART_COLORS.categorical[0];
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

export function formatAxisValue(value: number): string {
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(0)}K`;
  return String(value);
}

export function formatAverage(value: number): string {
  if (value < 1) return value.toFixed(1);
  return Math.round(value).toLocaleString();
}

const WEEK_KEY = /^(\d{4})-W(\d{2})$/;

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
  const m = WEEK_KEY.exec(key);
  if (!m) return key;
  const year = Number(m[1]);
  const week = Number(m[2]);
  const monday = addDays(startOfISOWeek(new Date(year, 0, 4)), (week - 1) * 7);
  return format(monday, 'MMM d');
}

export type OverTimeRow = { date: string; rawDate: string; [series: string]: string | number };

// Chart rows from the points: one "Total" per point, or one row per period with a value per
// selected case type ("Unknown" for none). An empty selection means every type.
export function buildOverTimeSeries(
  points: TimeSeriesPointV2[] | undefined,
  granularity: string,
  byCaseType: boolean,
  selected: string[],
): { rows: OverTimeRow[]; series: string[] } {
  if (!points || points.length === 0) return { rows: [], series: [] };
  if (!byCaseType)
    return {
      rows: points.map((p) => ({ date: formatPeriodLabel(p.date, granularity), rawDate: p.date, Total: p.value })),
      series: [],
    };
  const series = new Set<string>();
  const byDate = new Map<string, OverTimeRow>();
  for (const p of points) {
    const type = p.case_type ? p.case_type : 'Unknown';
    series.add(type);
    if (selected.length > 0 && !selected.includes(type)) continue;
    let row = byDate.get(p.date);
    if (!row) {
      row = { date: formatPeriodLabel(p.date, granularity), rawDate: p.date };
      byDate.set(p.date, row);
    }
    row[type] = p.value;
  }
  const rows = [...byDate.values()].sort((a, b) => (a.rawDate < b.rawDate ? -1 : a.rawDate > b.rawDate ? 1 : 0));
  // A type without filings in a period counts 0 there, so the stacked areas have no holes.
  const drawn = [...series].filter((t) => selected.length === 0 || selected.includes(t));
  for (const row of rows) for (const type of drawn) row[type] ??= 0;
  return { rows, series: [...series].sort() };
}
