import { format } from 'date-fns';
import { describe, expect, it } from 'vitest';
import { formatPeriodLabel } from './format';
import isoWeeks from './isoWeeks.fixture.json';
import { periodKey, periodKeys } from './periods';

// The back end's week of each day around eight year turns, made by PostgreSQL:
//   SELECT json_object_agg(to_char(d, 'YYYY-MM-DD'), to_char(d, 'IYYY-"W"IW') ORDER BY d)
//   FROM generate_series(2019, 2026) y, generate_series(make_date(y, 12, 22), make_date(y + 1, 1, 10), interval '1 day') d;
const WEEKS = Object.entries(isoWeeks as Record<string, string>);
const localDay = (key: string) => new Date(Number(key.slice(0, 4)), Number(key.slice(5, 7)) - 1, Number(key.slice(8)));

const days = (from: string, n: number) => {
  const first = localDay(from);
  return Array.from({ length: n }, (_, i) => periodKey(new Date(first.getFullYear(), first.getMonth(), first.getDate() + i), 'day'));
};

describe('period keys', () => {
  it('labels a day as the back end does, weeks by ISO week-year and ISO week', () => {
    const cases: [Date, string, string][] = [
      [new Date(2024, 2, 7), 'day', '2024-03-07'],
      [new Date(2024, 2, 7), 'month', '2024-03'],
      [new Date(2024, 2, 7), 'week', '2024-W10'],
      [new Date(2026, 10, 1), 'week', '2026-W44'],
      [new Date(2026, 10, 1), 'Week', '2026-W44'],
    ];
    for (const [day, granularity, key] of cases) expect(periodKey(day, granularity), `${day.toDateString()} ${granularity}`).toBe(key);
    for (const [day, key] of WEEKS) expect(periodKey(localDay(day), 'week'), day).toBe(key);
  });

  it('puts the weeks of a year turn on the axis as the back end keys them, each labelled by its Monday', () => {
    for (let year = 2019; year <= 2026; year++) {
      const from = `${year}-12-22`;
      const to = `${year + 1}-01-10`;
      const inRange = WEEKS.filter(([day]) => day >= from && day <= to);
      const keys = [...new Set(inRange.map(([, key]) => key))];
      expect(periodKeys(from, to, 'week', []), `${from} - ${to}`).toEqual(keys);
      // An open range spans the data's first and last weeks, whole.
      expect(periodKeys(null, null, 'week', [keys[keys.length - 1], keys[0]]), `${from} - ${to} by the data`).toEqual(keys);
      // The Monday of each week that lies wholly in the range.
      for (const key of keys) {
        const week = inRange.filter(([, k]) => k === key);
        if (week.length === 7) expect(formatPeriodLabel(key, 'week'), key).toBe(format(localDay(week[0][0]), 'MMM d'));
      }
    }
  });

  it('lists every period of the range, the empty ones too, in label order', () => {
    const cases: { name: string; from: string | null; to: string | null; granularity: string; data: string[]; keys: string[] }[] = [
      { name: 'quiet days inside and at both edges', from: '2026-11-01', to: '2026-11-05', granularity: 'day', data: ['2026-11-02', '2026-11-04'], keys: days('2026-11-01', 5) },
      { name: 'a month boundary', from: '2026-10-30', to: '2026-11-02', granularity: 'day', data: ['2026-11-01'], keys: ['2026-10-30', '2026-10-31', '2026-11-01', '2026-11-02'] },
      { name: 'one day', from: '2026-11-03', to: '2026-11-03', granularity: 'day', data: [], keys: ['2026-11-03'] },
      { name: 'empty data over a range', from: '2024-02-27', to: '2024-03-01', granularity: 'day', data: [], keys: ['2024-02-27', '2024-02-28', '2024-02-29', '2024-03-01'] },
      { name: 'weeks of a month starting on a Sunday', from: '2026-11-01', to: '2026-11-30', granularity: 'week', data: ['2026-W46'], keys: ['2026-W44', '2026-W45', '2026-W46', '2026-W47', '2026-W48', '2026-W49'] },
      { name: 'months of a range with partial edges', from: '2025-11-15', to: '2026-02-01', granularity: 'month', data: ['2026-01'], keys: ['2025-11', '2025-12', '2026-01', '2026-02'] },
      { name: 'open bounds: the span of the data (days)', from: null, to: null, granularity: 'day', data: ['2026-11-03', '2026-11-01'], keys: days('2026-11-01', 3) },
      { name: 'open start: from the first data week', from: null, to: '2026-11-20', granularity: 'week', data: ['2026-W45'], keys: ['2026-W45', '2026-W46', '2026-W47'] },
      { name: 'open end: to the last data month', from: '2026-01-31', to: null, granularity: 'month', data: ['2026-03'], keys: ['2026-01', '2026-02', '2026-03'] },
      { name: 'open bounds and no data', from: null, to: null, granularity: 'week', data: [], keys: [] },
      { name: 'an absurd range falls back to the data', from: '1000-01-01', to: '2026-11-02', granularity: 'day', data: ['2026-11-02', '2026-10-31'], keys: ['2026-10-31', '2026-11-01', '2026-11-02'] },
    ];
    for (const c of cases) expect(periodKeys(c.from, c.to, c.granularity, c.data), c.name).toEqual(c.keys);
  });
});
