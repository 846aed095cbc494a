import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultFilters, FILTERS_STORAGE_KEY, isActive, loadFilters } from './useAnalyticsFilters';

describe('analytics filter', () => {
  afterEach(() => localStorage.clear());

  it('defaults to the previous calendar month', () => {
    expect(defaultFilters(new Date(2026, 11, 13))).toEqual({
      date_from: '2026-11-01',
      date_to: '2026-11-30',
      counties: null,
      case_types: null,
      courts: null,
    });
    expect(defaultFilters(new Date(2026, 0, 5)).date_from).toBe('2025-12-01');
  });

  it('lays stored fields over the defaults and falls back on unreadable storage', () => {
    localStorage.setItem(FILTERS_STORAGE_KEY, JSON.stringify({ date_from: '2020-01-01', date_to: null }));
    const stored = loadFilters();
    expect(stored.date_from).toBe('2020-01-01');
    expect(stored.date_to).toBeNull();
    expect(isActive(stored)).toBe(true);

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem(FILTERS_STORAGE_KEY, '{nope');
    expect(loadFilters()).toEqual(defaultFilters());
    expect(warn).toHaveBeenCalledWith('Failed to load analytics filters from localStorage:', expect.anything());
    expect(isActive(defaultFilters())).toBe(false);
  });
});
