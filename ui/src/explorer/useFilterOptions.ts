// The two option lists of the filter sidebar, through the query cache.
import { useQuery } from '@tanstack/react-query';
import type { LeadFilter } from '@/types/records';
import { explorerKeys, useExplorerApi } from './api';
import { contextualKeyText, contextualRequest, firstCaseType, isCriminalSide } from './filterModel';

const FILTER_OPTIONS_STALE_MS = 300_000;
const CONTEXTUAL_STALE_MS = 60_000;

export function useFilterOptions() {
  const api = useExplorerApi();
  return useQuery({ queryKey: explorerKeys.filterOptions, queryFn: api.getFilterOptions, staleTime: FILTER_OPTIONS_STALE_MS });
}

// Asked only while the advanced filters show and the case type is a criminal-side one.
export function useContextualOptions(filter: LeadFilter, advancedShown: boolean) {
  const api = useExplorerApi();
  return useQuery({
    queryKey: explorerKeys.contextualOptions(contextualKeyText(filter)),
    queryFn: () => api.getContextualOptions(contextualRequest(filter)),
    staleTime: CONTEXTUAL_STALE_MS,
    enabled: advancedShown && isCriminalSide(firstCaseType(filter)),
  });
}
