// The Previous / "Page 2 of 3 (60 total)" / Next control under a paged table. The screen owns
// the page and the total; a total not known yet leaves "(N total)" out.
import { ChevronLeftIcon, ChevronRightIcon } from 'lucide-react';
import { Button } from './button';

// The number of pages `total` rows fill, at least one.
export const pageCount = (total: number | undefined, pageSize: number) => Math.max(1, Math.ceil((total ?? 0) / pageSize));

// While the page loads both buttons are busy, so the one pressed keeps the focus; one that ends
// disabled names the other as where the focus goes (see useFocusHandOn on the table and pager).
export function Pager({
  page,
  pageSize,
  total,
  loading,
  onPage,
}: {
  page: number;
  pageSize: number;
  total: number | undefined;
  loading: boolean;
  onPage: (page: number) => void;
}) {
  const pages = pageCount(total, pageSize);
  return (
    <div className="flex flex-wrap items-center gap-2">
      <Button
        variant="outline"
        size="sm"
        data-focus-key="previous"
        data-focus-next="next"
        disabled={!loading && page === 0}
        busy={loading}
        onClick={() => onPage(page - 1)}
      >
        <ChevronLeftIcon />
        Previous
      </Button>
      <span className="whitespace-nowrap" data-testid="page-label">
        Page {page + 1} of {pages}
        {total !== undefined ? ` (${total.toLocaleString()} total)` : ''}
      </span>
      <Button
        variant="outline"
        size="sm"
        data-focus-key="next"
        data-focus-next="previous"
        disabled={!loading && page >= pages - 1}
        busy={loading}
        onClick={() => onPage(page + 1)}
      >
        Next
        <ChevronRightIcon />
      </Button>
    </div>
  );
}
