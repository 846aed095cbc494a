import { describe, expect, it } from 'vitest';
import { buildOverTimeSeries, caseTypeColor, CHART_COLORS, formatAverage, formatAxisValue, formatPercent, formatPeriodLabel, middleTruncate, truncateLabel } from './format';

describe('analytics formats', () => {
  it('labels ISO weeks by their Monday and leaves other keys alone', () => {
    expect(formatPeriodLabel('2024-W01', 'week')).toBe('Jan 1');
    expect(formatPeriodLabel('2025-W01', 'week')).toBe('Dec 30');
    expect(formatPeriodLabel('2027-W01', 'week')).toBe('Jan 4');
    expect(formatPeriodLabel('2024-1', 'week')).toBe('2024-1');
    expect(formatPeriodLabel('2025-01', 'month')).toBe("Jan '25");
    expect(formatPeriodLabel('2024-03-07', 'day')).toBe('Mar 7');
    expect(formatPeriodLabel('nope', 'day')).toBe('nope');
  });

  it('formats numbers as the cards and axes show them', () => {
    expect([0, 0.4, 12.6, 1234.4].map(formatAverage)).toEqual(['0.0', '0.4', '13', '1,234']);
    expect([999, 1500, 12600, 1_500_000].map(formatAxisValue)).toEqual(['999', '2K', '13K', '1.5M']);
    expect(formatPercent(1, 8)).toBe('12.5%');
    expect(formatPercent(1, 0)).toBe('0%');
    expect(truncateLabel('abcdefghij', 8)).toBe('abcde...');
    expect(truncateLabel('abc', 8)).toBe('abc');
  });

  it('gathers points per period and keeps only the selected types', () => {
    const points = [
      { date: '2025-W02', value: 2, case_type: 'Civil' },
      { date: '2025-W01', value: 3, case_type: 'Criminal' },
      { date: '2025-W01', value: 1, case_type: null },
    ];
    expect(buildOverTimeSeries(points, 'week', true, [])).toEqual({
      rows: [
        { date: 'Dec 30', rawDate: '2025-W01', Civil: 0, Criminal: 3, Unknown: 1 },
        { date: 'Jan 6', rawDate: '2025-W02', Civil: 2, Criminal: 0, Unknown: 0 },
      ],
      series: ['Civil', 'Criminal', 'Unknown'],
    });
    expect(buildOverTimeSeries(points, 'week', true, ['Civil']).rows).toEqual([
      { date: 'Dec 30', rawDate: '2025-W01', Civil: 0 },
      { date: 'Jan 6', rawDate: '2025-W02', Civil: 2 },
    ]);
    const totals = [
      { date: '2025-W02', value: 2, case_type: null },
      { date: '2025-W01', value: 4, case_type: null },
    ];
    expect(buildOverTimeSeries(totals, 'week', false, []).rows.map((r) => r.Total)).toEqual([4, 2]);
    expect(buildOverTimeSeries([], 'week', true, [])).toEqual({ rows: [], series: [] });
  });

  it('fills a day without filings of a drawn type with 0, so the stacked areas are whole', () => {
    const points = [
      { date: '2025-03-03', value: 4, case_type: 'Criminal' },
      { date: '2025-03-03', value: 1, case_type: 'Traffic' },
      { date: '2025-03-04', value: 2, case_type: 'Traffic' },
    ];
    expect(buildOverTimeSeries(points, 'day', true, []).rows.map((r) => [r.Criminal, r.Traffic])).toEqual([
      [4, 1],
      [0, 2],
    ]);
  });

  it('puts every period of the range on the axis, 0 where nothing was filed', () => {
    const points = [
      { date: '2026-11-02', value: 3, case_type: 'Civil' },
      { date: '2026-11-04', value: 1, case_type: null },
    ];
    const range = { from: '2026-11-01', to: '2026-11-05' };
    const byType = buildOverTimeSeries(points, 'day', true, [], range);
    expect(byType.rows.map((r) => [r.date, r.Civil, r.Unknown])).toEqual([
      ['Nov 1', 0, 0],
      ['Nov 2', 3, 0],
      ['Nov 3', 0, 0],
      ['Nov 4', 0, 1],
      ['Nov 5', 0, 0],
    ]);
    const total = [{ date: '2026-W45', value: 7, case_type: null }];
    expect(buildOverTimeSeries(total, 'week', false, [], { from: '2026-11-01', to: '2026-11-16' }).rows).toEqual([
      { date: 'Oct 26', rawDate: '2026-W44', Total: 0 },
      { date: 'Nov 2', rawDate: '2026-W45', Total: 7 },
      { date: 'Nov 9', rawDate: '2026-W46', Total: 0 },
      { date: 'Nov 16', rawDate: '2026-W47', Total: 0 },
    ]);
    // Nothing filed in the range: the card's empty state, not an axis of zeros.
    expect(buildOverTimeSeries([], 'day', true, [], range).rows).toEqual([]);
  });

  it('cuts a long label in the middle so names of one kind stay apart', () => {
    const cases: [string, number, string][] = [
      ['Magisterial District Court 05-2-14', 25, 'Magisterial…Court 05-2-14'],
      ['Magisterial District Court 05-3-14', 25, 'Magisterial…Court 05-3-14'],
      ['Allegheny County Court of Common Pleas', 25, 'Allegheny…of Common Pleas'],
      ['Erie County Court of Common Pleas', 25, 'Erie Coun…of Common Pleas'],
      ['Philadelphia Municipal Court', 28, 'Philadelphia Municipal Court'],
      ['abcdefghijklmnopqrstuvwxyz', 10, 'abc…uvwxyz'],
    ];
    for (const [text, n, cut] of cases) {
      expect(middleTruncate(text, n), text).toBe(cut);
      expect(middleTruncate(text, n).length).toBeLessThanOrEqual(n);
    }
  });

  it('gives each case type one colour, Landlord/Tenant one green under either spelling', () => {
    expect(['Landlord/Tenant', 'Landlord Tenant', 'Civil', 'Criminal'].map(caseTypeColor)).toEqual(['#10B981', '#10B981', '#3B82F6', '#EF4444']);
    for (const [type, colour] of Object.entries(CHART_COLORS.caseType)) expect(caseTypeColor(type), type).toBe(colour);
    // A type without a colour of its own gets one of the palette's that no named type uses.
    const named = Object.values(CHART_COLORS.caseType);
    const spare = CHART_COLORS.categorical.filter((c) => !named.includes(c));
    expect(spare.length).toBeGreaterThan(0);
    for (const other of ['Unknown', 'Juvenile', 'Orphans', '']) expect(spare, other).toContain(caseTypeColor(other));
  });
});
