// State of the Claimed Leads list: filters, paging, page-local sort and a selection that spans
// pages or covers every matching claimed lead. Page and count come from the back end.
import { useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { pageCount } from '@/components/ui/pager';
import { queryKeys } from '@/lib/queryKeys';
import { useClaimedApi } from './api';
import { EMPTY_FILTERS, sortPage, nextSort, toQuery, type ListFilters, type SortState } from './listState';
import type { ClaimedLeadWithLead } from './types';

export type SelectionScope = 'none' | 'page' | 'all';

export function useClaimedList() {
  const api = useClaimedApi();
  const [filters, setFilters] = useState<ListFilters>(EMPTY_FILTERS);
  const [pageIndex, setPageIndex] = useState(0);
  const [pageSize, setPageSizeState] = useState(25);
  const [sort, setSort] = useState<SortState>({ column: null, direction: 'asc' });
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [scope, setScope] = useState<SelectionScope>('none');

  const query = useMemo(() => toQuery(filters), [filters]);
  const pageQuery = useMemo(() => ({ ...query, limit: pageSize, offset: pageIndex * pageSize }), [query, pageIndex, pageSize]);

  const page = useQuery({
    queryKey: [...queryKeys.claimedLeads, pageQuery],
    queryFn: () => api.getPage(pageQuery),
  });
  const countQuery = useQuery({
    queryKey: [...queryKeys.claimedLeadsCount, query],
    queryFn: () => api.getCount(query),
  });

  const rawRows: ClaimedLeadWithLead[] = page.isError ? [] : (page.data ?? []);
  const rows = useMemo(() => sortPage(rawRows, sort), [rawRows, sort]);
  const count = countQuery.isError ? undefined : countQuery.data;
  // A change that shrinks the list (an export under "Not Exported") keeps the page in range.
  const lastPage = pageCount(count, pageSize) - 1;
  useEffect(() => {
    if (count !== undefined && pageIndex > lastPage) setPageIndex(lastPage);
  }, [count, pageIndex, lastPage]);

  const clearSelection = useCallback(() => {
    setSelection(new Set());
    setScope('none');
  }, []);

  // Any filter or page-size change starts again at the first page with nothing selected.
  const updateFilters = useCallback(
    (fields: Partial<ListFilters>) => {
      setFilters((current) => ({ ...current, ...fields }));
      setPageIndex(0);
      clearSelection();
    },
    [clearSelection],
  );
  const setPageSize = useCallback(
    (size: number) => {
      setPageSizeState(size);
      setPageIndex(0);
      clearSelection();
    },
    [clearSelection],
  );

  const toggleRow = useCallback((id: string) => {
    setSelection((current) => {
      const next = new Set(current);
      if (!next.delete(id)) next.add(id);
      return next;
    });
    setScope('none');
  }, []);

  const selectPage = useCallback(() => {
    setSelection(new Set(rawRows.map((row) => row.id)));
    setScope('page');
  }, [rawRows]);

  const selectAllMatching = useCallback(async () => {
    try {
      const ids = await api.getIdsFiltered(query);
      setSelection(new Set(ids));
      setScope('all');
    } catch (error) {
      console.error('Failed to select all:', error);
    }
  }, [api, query]);

  return {
    filters,
    updateFilters,
    resetFilters: () => updateFilters(EMPTY_FILTERS),
    query,
    pageIndex,
    pageSize,
    setPageSize,
    goToPage: (index: number) => setPageIndex(Math.max(0, Math.min(index, lastPage))),
    sort,
    cycleSort: () => setSort(nextSort),
    rows,
    loading: page.data === undefined && !page.isError,
    count,
    selection,
    scope,
    toggleRow,
    selectPage,
    selectAllMatching,
    clearSelection,
    // Every row of the loaded page is in the selection (also when every match is).
    pageSelected: rawRows.length > 0 && rawRows.every((row) => selection.has(row.id)),
  };
}

export type ClaimedList = ReturnType<typeof useClaimedList>;
