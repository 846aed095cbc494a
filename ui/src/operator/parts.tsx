// Pieces the console's tabs share: the role badge, dates and counts in the viewer's locale,
// the round initial, a detail row, the directory toolbar, rows and footer, and the table's
// one-row states.
import { ChevronLeftIcon, ChevronRightIcon, PencilIcon, PlusIcon, RefreshCwIcon, SearchIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { rowFocusRing } from '@/components/ui/focus-ring';
import { Input } from '@/components/ui/input';
import type { RowPanelProps } from '@/components/ui/row-panel';
import { TableCell, TableRow } from '@/components/ui/table';
import { cn } from '@/lib/utils';
import type { Directory } from './useDirectory';

export function RoleBadge({ role }: { role: string }) {
  return <Badge variant={role === 'admin' ? 'default' : 'secondary'}>{role}</Badge>;
}

export function localDate(value: string | null | undefined): string {
  if (!value) return '-';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleDateString();
}

export const localCount = (n: number) => n.toLocaleString();

export function Initial({ letter }: { letter: string }) {
  return (
    <div className="flex size-9 shrink-0 items-center justify-center rounded-full bg-primary/10 text-sm font-semibold text-primary">
      {letter}
    </div>
  );
}

// The first letter of the first name, else the upper-cased first letter of the e-mail.
export const userInitial = (u: { first_name: string; email: string }) =>
  u.first_name.charAt(0) || u.email.charAt(0).toUpperCase();

export const fullName = (u: { first_name: string; last_name: string }) => `${u.first_name} ${u.last_name}`.trim();

export function DevDetailRow({ label, children }: { label: string; children?: ReactNode }) {
  const empty = children === null || children === undefined || children === '';
  return (
    <div className="flex items-center justify-between gap-4 py-1.5">
      <span className="text-sm text-muted-foreground">{label}</span>
      <span className="text-right text-sm font-medium">{empty ? '-' : children}</span>
    </div>
  );
}

export function DirectoryToolbar<Row>({
  directory,
  placeholder,
  addLabel,
  onAdd,
}: {
  directory: Directory<Row>;
  placeholder: string;
  addLabel: string;
  onAdd: () => void;
}) {
  return (
    <div className="flex items-center gap-2">
      <Input
        className="max-w-sm"
        placeholder={placeholder}
        value={directory.search}
        onChange={(e) => directory.setSearch(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') directory.runSearch();
        }}
      />
      <Button variant="outline" onClick={directory.runSearch}>
        <SearchIcon /> Search
      </Button>
      <Button variant="outline" size="icon" aria-label="Refresh" onClick={directory.refresh}>
        <RefreshCwIcon />
      </Button>
      <div className="flex-1" />
      <Button onClick={onAdd}>
        <PlusIcon /> {addLabel}
      </Button>
    </div>
  );
}

export function DirectoryFooter<Row>({ directory }: { directory: Directory<Row> }) {
  return (
    <div className="flex items-center justify-between pt-2 text-sm text-muted-foreground">
      <span data-testid="directory-range">
        Showing {directory.from}-{directory.to} of {directory.total}
      </span>
      <div className="flex gap-2">
        <Button variant="outline" size="icon" aria-label="Previous page" disabled={!directory.hasPrevious} onClick={directory.previous}>
          <ChevronLeftIcon />
        </Button>
        <Button variant="outline" size="icon" aria-label="Next page" disabled={!directory.hasNext} onClick={directory.next}>
          <ChevronRightIcon />
        </Button>
      </div>
    </div>
  );
}

export function WideRow({ columns, children }: { columns: number; children: ReactNode }) {
  return (
    <TableRow>
      <TableCell colSpan={columns} className="py-6 text-center text-muted-foreground">
        {children}
      </TableCell>
    </TableRow>
  );
}

// The directory's table body: "Loading...", the empty text, or one focusable row a record whose
// click, Enter and Space open it (see useRowPanel), with its cells and a last cell whose edit
// button opens the edit dialog instead.
export function DirectoryRows<Row extends { id: string }>({
  directory,
  columns,
  emptyText,
  testId,
  selectedId,
  opener,
  cells,
  editLabel,
  onEdit,
}: {
  directory: Directory<Row>;
  columns: number;
  emptyText: string;
  testId: string;
  selectedId: string | undefined;
  opener: (row: Row) => RowPanelProps;
  cells: (row: Row) => ReactNode;
  editLabel: (row: Row) => string;
  onEdit: (row: Row) => void;
}) {
  if (directory.loading) return <WideRow columns={columns}>Loading...</WideRow>;
  if (directory.rows.length === 0) return <WideRow columns={columns}>{emptyText}</WideRow>;
  return directory.rows.map((row) => (
    <TableRow
      key={row.id}
      data-testid={testId}
      data-state={selectedId === row.id ? 'selected' : undefined}
      {...opener(row)}
      className={cn('cursor-pointer', rowFocusRing, selectedId === row.id && 'bg-muted')}
    >
      {cells(row)}
      <TableCell>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={editLabel(row)}
          onClick={(e) => {
            e.stopPropagation();
            onEdit(row);
          }}
        >
          <PencilIcon />
        </Button>
      </TableCell>
    </TableRow>
  ));
}
