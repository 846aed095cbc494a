// One page of a console directory (users or tenants): rows, total, search text and page, the
// loading flag, and the "Showing" range. Loads on mount and on every page change with the
// search text as typed at that moment; a failure goes to the developer log and keeps the rows.
import { useCallback, useEffect, useRef, useState } from 'react';

export const PAGE_SIZE = 20;

export type PageLoader<Row> = (limit: number, offset: number, search: string | null) => Promise<{ rows: Row[]; total: number }>;

export function showingRange(page: number, total: number) {
  return { from: Math.min(page * PAGE_SIZE + 1, total), to: Math.min((page + 1) * PAGE_SIZE, total) };
}

export function useDirectory<Row>(load: PageLoader<Row>, failure: string, onLoad?: () => void) {
  const [rows, setRows] = useState<Row[]>([]);
  const [total, setTotal] = useState(0);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [loading, setLoading] = useState(false);
  const searchRef = useRef(search);
  searchRef.current = search;
  const loadRef = useRef(load);
  loadRef.current = load;
  const onLoadRef = useRef(onLoad);
  onLoadRef.current = onLoad;
  // Only the latest load may set the rows: an earlier answer arriving late is dropped.
  const latest = useRef(0);

  const fetchPage = useCallback(
    async (at: number) => {
      const ticket = ++latest.current;
      setLoading(true);
      onLoadRef.current?.();
      try {
        const text = searchRef.current;
        const answer = await loadRef.current(PAGE_SIZE, at * PAGE_SIZE, text === '' ? null : text);
        if (ticket !== latest.current) return;
        setRows(answer.rows);
        setTotal(answer.total);
      } catch (error) {
        console.error(failure, error);
      } finally {
        if (ticket === latest.current) setLoading(false);
      }
    },
    [failure],
  );

  useEffect(() => {
    void fetchPage(page);
  }, [page, fetchPage]);

  // "Search": the first page, loaded once (also when already on it).
  const runSearch = () => {
    if (page === 0) void fetchPage(0);
    else setPage(0);
  };
  const refresh = () => void fetchPage(page);

  const { from, to } = showingRange(page, total);
  return {
    rows,
    total,
    search,
    setSearch,
    page,
    loading,
    from,
    to,
    hasPrevious: page > 0,
    hasNext: (page + 1) * PAGE_SIZE < total,
    previous: () => setPage((p) => Math.max(0, p - 1)),
    next: () => setPage((p) => p + 1),
    runSearch,
    refresh,
  };
}

export type Directory<Row> = ReturnType<typeof useDirectory<Row>>;
