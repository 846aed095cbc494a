import { describe, expect, it } from 'vitest';
import { buildOverTimeSeries, caseTypeColor, formatAverage, formatAxisValue, formatPercent, formatPeriodLabel, truncateLabel } from './format';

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
    expect(buildOverTimeSeries(points, 'week', true, ['Civil']).rows).toEqual([{ date: 'Jan 6', rawDate: '2025-W02', Civil: 2 }]);
    expect(buildOverTimeSeries(points, 'week', false, []).rows.map((r) => r.Total)).toEqual([2, 3, 1]);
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

  it('draws Landlord/Tenant in its own green under either spelling', () => {
    expect(['Landlord/Tenant', 'Landlord Tenant', 'Civil'].map(caseTypeColor)).toEqual(['#10B981', '#10B981', '#3B82F6']);
  });
});
