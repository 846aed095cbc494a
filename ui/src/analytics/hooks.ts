// Query hooks of the Analytics screen: the dashboard bundle and the per-chart requests that
// the bundle does not cover. None is invalidated; they refresh by stale time and Refresh Data.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCommands } from '@/lib/CommandsContext';
import type { AnalyticsBundle, AnalyticsFilterRequest } from './types';

const SECOND = 1000;

export const analyticsKeys = {
  bundle: (filters: AnalyticsFilterRequest) => ['analytics', 'dashboard-bundle', filters] as const,
  byCounty: (filters: AnalyticsFilterRequest) => ['analytics', 'filings-by-county', filters] as const,
  overTimeV2: (filters: AnalyticsFilterRequest, granularity: string, group: boolean) =>
    ['analytics', 'filings-over-time-v2', filters, granularity, group] as const,
  caseTypes: (filters: AnalyticsFilterRequest) => ['analytics', 'case-types', filters] as const,
  topCharges: (filters: AnalyticsFilterRequest, limit: number) => ['analytics', 'top-charges', filters, limit] as const,
  topPlaintiffs: (filters: AnalyticsFilterRequest, limit: number, caseType: string | undefined) =>
    ['analytics', 'top-plaintiffs', filters, limit, caseType] as const,
};

export function useDashboardBundle(filters: AnalyticsFilterRequest) {
  const commands = useCommands();
  return useQuery({
    queryKey: analyticsKeys.bundle(filters),
    queryFn: () => commands.analyticsGetDashboardBundle(filters, false),
    staleTime: 3600 * SECOND,
  });
}

// Refresh Data: the bundle recomputed by the back end replaces the cached one for these filters.
export function useRefreshBundle(filters: AnalyticsFilterRequest) {
  const commands = useCommands();
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => commands.analyticsGetDashboardBundle(filters, true),
    onSuccess: (bundle: AnalyticsBundle) => client.setQueryData(analyticsKeys.bundle(filters), bundle),
  });
}

export function useFilingsByCounty(filters: AnalyticsFilterRequest, enabled = true) {
  const commands = useCommands();
  return useQuery({
    queryKey: analyticsKeys.byCounty(filters),
    queryFn: () => commands.analyticsGetFilingsByCounty(filters),
    staleTime: 300 * SECOND,
    enabled,
  });
}

export function useFilingsOverTimeV2(filters: AnalyticsFilterRequest, granularity = 'week', groupByCaseType = false, enabled = true) {
  const commands = useCommands();
  return useQuery({
    queryKey: analyticsKeys.overTimeV2(filters, granularity, groupByCaseType),
    queryFn: () => commands.analyticsGetFilingsOverTimeV2(filters, granularity, groupByCaseType),
    staleTime: 300 * SECOND,
    enabled,
  });
}

export function useCaseTypes(filters: AnalyticsFilterRequest, enabled = true) {
  const commands = useCommands();
  return useQuery({
    queryKey: analyticsKeys.caseTypes(filters),
    queryFn: () => commands.analyticsGetCaseTypes(filters),
    staleTime: 600 * SECOND,
    enabled,
  });
}

export function useTopCharges(filters: AnalyticsFilterRequest, limit = 10, enabled = true) {
  const commands = useCommands();
  return useQuery({
    queryKey: analyticsKeys.topCharges(filters, limit),
    queryFn: () => commands.analyticsGetTopCharges(filters, limit),
    staleTime: 300 * SECOND,
    enabled,
  });
}

export function useTopPlaintiffs(filters: AnalyticsFilterRequest, limit = 10, caseType?: string, enabled = true) {
  const commands = useCommands();
  return useQuery({
    queryKey: analyticsKeys.topPlaintiffs(filters, limit, caseType),
    queryFn: () => commands.analyticsGetTopPlaintiffs(filters, limit, caseType),
    staleTime: 300 * SECOND,
    enabled,
  });
}

// Per-card settings in local storage: read once, the whole object written on every change.
export function readSetting<T>(key: string, fallback: T, what: string, fill?: (stored: Partial<T>) => T): T {
  try {
    const text = localStorage.getItem(key);
    if (!text) return fallback;
    const stored = JSON.parse(text) as Partial<T>;
    return fill ? fill(stored) : (stored as T);
  } catch (error) {
    console.warn(`Failed to load ${what} settings:`, error);
    return fallback;
  }
}

export function writeSetting<T>(key: string, value: T, what: string) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.warn(`Failed to save ${what} settings:`, error);
  }
}
