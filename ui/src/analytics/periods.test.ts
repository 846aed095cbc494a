import { describe, expect, it } from 'vitest';
import { periodKey, periodKeys } from './periods';

const days = (from: string, n: number) =>
  Array.from({ length: n }, (_, i) => periodKey(new Date(Number(from.slice(0, 4)), Number(from.slice(5, 7)) - 1, Number(from.slice(8)) + i), 'day'));

describe('period keys', () => {
  it('labels a day as the back end does, weeks by calendar year and ISO week', () => {
    const cases: [Date, string, string][] = [
      [new Date(2024, 2, 7), 'day', '2024-03-07'],
      [new Date(2024, 2, 7), 'month', '2024-03'],
      [new Date(2024, 2, 7), 'week', '2024-W10'],
      [new Date(2024, 11, 30), 'week', '2024-W01'],
      [new Date(2024, 0, 1), 'week', '2024-W01'],
      [new Date(2021, 0, 2), 'week', '2021-W53'],
      [new Date(2026, 10, 1), 'week', '2026-W44'],
      [new Date(2026, 10, 1), 'Week', '2026-W44'],
    ];
    for (const [day, granularity, key] of cases) expect(periodKey(day, granularity), `${day.toDateString()} ${granularity}`).toBe(key);
  });

  it('lists every period of the range, the empty ones too, in label order', () => {
    const cases: { name: string; from: string | null; to: string | null; granularity: string; data: string[]; keys: string[] }[] = [
      { name: 'quiet days inside and at both edges', from: '2026-11-01', to: '2026-11-05', granularity: 'day', data: ['2026-11-02', '2026-11-04'], keys: days('2026-11-01', 5) },
      { name: 'a month boundary', from: '2026-10-30', to: '2026-11-02', granularity: 'day', data: ['2026-11-01'], keys: ['2026-10-30', '2026-10-31', '2026-11-01', '2026-11-02'] },
      { name: 'one day', from: '2026-11-03', to: '2026-11-03', granularity: 'day', data: [], keys: ['2026-11-03'] },
      { name: 'empty data over a range', from: '2024-02-27', to: '2024-03-01', granularity: 'day', data: [], keys: ['2024-02-27', '2024-02-28', '2024-02-29', '2024-03-01'] },
      { name: 'weeks of a month starting on a Sunday', from: '2026-11-01', to: '2026-11-30', granularity: 'week', data: ['2026-W46'], keys: ['2026-W44', '2026-W45', '2026-W46', '2026-W47', '2026-W48', '2026-W49'] },
      { name: 'weeks over the turn of a year', from: '2024-12-28', to: '2025-01-02', granularity: 'week', data: [], keys: ['2024-W01', '2024-W52', '2025-W01'] },
      { name: 'week 53 at the start of a year', from: '2021-01-01', to: '2021-01-05', granularity: 'week', data: ['2021-W53'], keys: ['2021-W01', '2021-W53'] },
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
