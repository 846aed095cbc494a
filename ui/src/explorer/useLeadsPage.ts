// The data of the lead table: the tenant's claimed ids (copied into the store), the
// effective filter and the page of leads under it.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useMemo } from 'react';
import { queryKeys } from '@/lib/queryKeys';
import { useAppStore } from '@/store/appStore';
import { explorerKeys, useExplorerApi } from './api';
import { effectiveFilter } from './filterModel';
import type { LeadRecord } from './types';

export function useClaimedLeadIds() {
  const api = useExplorerApi();
  const setClaimedLeadIds = useAppStore((s) => s.setClaimedLeadIds);
  const query = useQuery({ queryKey: queryKeys.claimedLeadIds, queryFn: api.getClaimedLeadIds });
  useEffect(() => {
    if (query.data) setClaimedLeadIds(query.data);
  }, [query.data, setClaimedLeadIds]);
  return query;
}

const NO_ROWS: LeadRecord[] = [];

export function useLeadsPage(hideClaimed: boolean, page: number, pageSize: number) {
  const api = useExplorerApi();
  const filter = useAppStore((s) => s.filter);
  const claimedIds = useClaimedLeadIds();
  const effective = useMemo(() => effectiveFilter(filter, hideClaimed, claimedIds.data), [filter, hideClaimed, claimedIds.data]);
  const effectiveText = JSON.stringify(effective);
  // While hiding, the page waits for the claimed ids; without them no page is asked.
  const ready = !hideClaimed || claimedIds.isSuccess;
  const leads = useQuery({
    queryKey: explorerKeys.leads(effectiveText, page, pageSize),
    queryFn: () => api.getLeads(effective, page, pageSize),
    enabled: ready,
    // Another page of the same request keeps the last answer's total while it loads.
    placeholderData: (previous, previousQuery) => (previousQuery?.queryKey[1] === effectiveText ? previous : undefined),
  });
  const loading = leads.isLoading || leads.isPlaceholderData || (hideClaimed && claimedIds.isPending);
  return {
    effective,
    effectiveText,
    rows: (loading ? NO_ROWS : (leads.data?.leads ?? NO_ROWS)) as LeadRecord[],
    // Unknown while the first page of a request loads; without an answer, none.
    total: leads.data?.total ?? (loading ? undefined : 0),
    loading,
  };
}
