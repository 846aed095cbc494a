// The Analytics screen's filter: one date range over the catalogue, kept in local storage.
// Defaults to the previous calendar month, computed when needed.
import { endOfMonth, format, startOfMonth, subMonths } from 'date-fns';
import { useCallback, useState } from 'react';
import type { AnalyticsFilterRequest } from './types';

export const FILTERS_STORAGE_KEY = 'kestrelvane-analytics-filters';

export function defaultFilters(now = new Date()): AnalyticsFilterRequest {
  const previous = subMonths(now, 1);
  return {
    date_from: format(startOfMonth(previous), 'yyyy-MM-dd'),
    date_to: format(endOfMonth(previous), 'yyyy-MM-dd'),
    counties: null,
    case_types: null,
    courts: null,
  };
}

export function loadFilters(): AnalyticsFilterRequest {
  const defaults = defaultFilters();
  try {
    const text = localStorage.getItem(FILTERS_STORAGE_KEY);
    if (!text) return defaults;
    const stored = JSON.parse(text) as Partial<AnalyticsFilterRequest>;
    return { ...defaults, ...stored };
  } catch (error) {
    console.warn('Failed to load analytics filters from localStorage:', error);
    return defaults;
  }
}

function saveFilters(filters: AnalyticsFilterRequest) {
  try {
    localStorage.setItem(FILTERS_STORAGE_KEY, JSON.stringify(filters));
  } catch (error) {
    console.warn('Failed to save analytics filters to localStorage:', error);
  }
}

export function isActive(filters: AnalyticsFilterRequest, now = new Date()): boolean {
  const d = defaultFilters(now);
  return (
    filters.date_from !== d.date_from ||
    filters.date_to !== d.date_to ||
    filters.counties !== null ||
    filters.case_types !== null ||
    filters.courts !== null
  );
}

export function useAnalyticsFilters() {
  const [filters, setFilters] = useState<AnalyticsFilterRequest>(loadFilters);

  const change = useCallback((patch: Partial<AnalyticsFilterRequest>) => {
    const next = { ...loadFilters(), ...patch };
    setFilters(next);
    saveFilters(next);
  }, []);

  const setDateRange = useCallback(
    (from: Date | undefined, to: Date | undefined) =>
      change({ date_from: from ? format(from, 'yyyy-MM-dd') : null, date_to: to ? format(to, 'yyyy-MM-dd') : null }),
    [change],
  );

  const resetFilters = useCallback(() => {
    const next = defaultFilters();
    setFilters(next);
    saveFilters(next);
  }, []);

  return { filters, setDateRange, resetFilters, hasActiveFilters: isActive(filters) };
}
