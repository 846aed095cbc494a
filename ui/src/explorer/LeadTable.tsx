// The lead table: sortable headers, the header selection box, one row per lead, and the
// paging footer. It renders what it is given; the screen owns the state.
import { ArrowUpDownIcon, CheckSquareIcon, ChevronDownIcon, ChevronUpIcon, SquareIcon } from 'lucide-react';
import { Badge } from '@/components/ui/badge';
import { focusRing, rowFocusRing } from '@/components/ui/focus-ring';
import { Pager } from '@/components/ui/pager';
import type { RowPanelProps } from '@/components/ui/row-panel';
import { RowsPerPage } from '@/components/ui/rows-per-page';
import { Skeleton } from '@/components/ui/skeleton';
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from '@/components/ui/table';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { caseTypeBadgeVariant, formatDate, joinNameParts, statusBadgeVariant } from '@/lib/format';
import { cn } from '@/lib/utils';
import type { Sort, SortKey } from './sorting';
import type { LeadRecord } from './types';

const COLUMN_COUNT = 9;
// While the detail panel is open, or the table is narrow, it leaves out Plaintiff, County and
// Status (the panel shows them), so the rest fits.
const COMPACT_COLUMN_COUNT = 6;
const SKELETON_ROWS = 10;

const amountFormat = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });

// "$" and the amount in dollars; "-" when missing or 0.
export function claimAmountText(cents: number | null | undefined): string {
  return typeof cents === 'number' && cents !== 0 ? `$${amountFormat.format(cents / 100)}` : '-';
}

function SelectBox({ checked, label, onClick }: { checked: boolean; label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      aria-label={label}
      className={cn('flex items-center rounded-sm text-muted-foreground hover:text-foreground', focusRing)}
      onClick={(event) => {
        event.stopPropagation();
        onClick();
      }}
    >
      {checked ? <CheckSquareIcon className="size-4 text-link" /> : <SquareIcon className="size-4" />}
    </button>
  );
}

function SortHead({ label, sortKey, sort, onSort }: { label: string; sortKey: SortKey; sort: Sort | null; onSort: (k: SortKey) => void }) {
  const active = sort?.key === sortKey;
  const Icon = !active ? ArrowUpDownIcon : sort.direction === 'asc' ? ChevronUpIcon : ChevronDownIcon;
  return (
    <TableHead aria-sort={!active ? undefined : sort.direction === 'asc' ? 'ascending' : 'descending'}>
      <button type="button" className={cn('flex items-center gap-1 rounded-sm', focusRing)} onClick={() => onSort(sortKey)}>
        {label}
        <Icon className={cn('size-3.5', !active && 'opacity-30')} />
      </button>
    </TableHead>
  );
}

type RowProps = {
  lead: LeadRecord;
  selected: boolean;
  claimed: boolean;
  open: boolean;
  criminal: boolean;
  compact: boolean;
  onToggle: () => void;
  // Click and Enter open the lead.
  opener: RowPanelProps;
};

export function LeadRow({ lead, selected, claimed, open, criminal, compact, onToggle, opener }: RowProps) {
  const plaintiff = joinNameParts(lead.plaintiff_first_name, lead.plaintiff_last_name);
  return (
    <TableRow
      data-testid="lead-row"
      data-lead-id={lead.id}
      {...opener}
      className={cn(
        'cursor-pointer',
        rowFocusRing,
        open
          ? 'bg-purple-50 outline outline-purple-400 dark:bg-purple-950/40'
          : selected
            ? 'bg-blue-50 hover:bg-blue-100 dark:bg-blue-950/40'
            : claimed && 'bg-green-50 dark:bg-green-950/30',
      )}
    >
      <TableCell>
        <SelectBox checked={selected} label={`Select ${lead.docket_number}`} onClick={onToggle} />
      </TableCell>
      <TableCell className={cn(compact && 'min-w-[8.5rem] whitespace-normal')}>
        <span className="font-medium text-link">{lead.docket_number}</span>
        {claimed && (
          <Badge variant="active" className="ml-2">
            Claimed
          </Badge>
        )}
      </TableCell>
      <TableCell className={cn(compact && 'whitespace-normal')}>
        {joinNameParts(lead.defendant_first_name, lead.defendant_last_name)}
      </TableCell>
      {!compact && (
        // Beside a claim amount the plaintiff is the column that gives way.
        <TableCell className={cn(!criminal && 'w-full max-w-0')}>
          <Tooltip>
            <TooltipTrigger asChild>
              <span className="block max-w-[200px] truncate">{plaintiff}</span>
            </TooltipTrigger>
            <TooltipContent>{plaintiff}</TooltipContent>
          </Tooltip>
        </TableCell>
      )}
      {!compact && <TableCell>{lead.county}</TableCell>}
      <TableCell>
        {lead.case_type ? <Badge variant={caseTypeBadgeVariant(lead.case_type)}>{lead.case_type}</Badge> : '-'}
      </TableCell>
      {!compact && (
        <TableCell>
          {lead.case_status ? <Badge variant={statusBadgeVariant(lead.case_status)}>{lead.case_status}</Badge> : '-'}
        </TableCell>
      )}
      <TableCell>{formatDate(lead.filing_date)}</TableCell>
      {/* A charge takes the width the others leave and is cut to fit it; in the compact table
          the names beside it wrap instead, so it keeps a fixed width. */}
      <TableCell className={cn(criminal && !compact && 'w-full max-w-0')}>
        {criminal ? (
          <span className={cn('block truncate', compact && 'max-w-[130px]')} title={lead.primary_charge || undefined}>
            {lead.primary_charge || '-'}
          </span>
        ) : (
          claimAmountText(lead.claim_amount)
        )}
      </TableCell>
    </TableRow>
  );
}

export type LeadTableProps = {
  rows: LeadRecord[];
  loading: boolean;
  criminal: boolean;
  sort: Sort | null;
  onSort: (key: SortKey) => void;
  selectedIds: ReadonlySet<number>;
  claimedIds: ReadonlySet<number>;
  openLeadId: number | null;
  compact: boolean;
  allOnPageChecked: boolean;
  onHeaderBox: () => void;
  onToggle: (leadId: number) => void;
  opener: (lead: LeadRecord) => RowPanelProps;
};

export function LeadTable(props: LeadTableProps) {
  const { rows, loading, criminal, sort, onSort, compact } = props;
  const columns = compact ? COMPACT_COLUMN_COUNT : COLUMN_COUNT;
  const head = (label: string, key: SortKey) => <SortHead label={label} sortKey={key} sort={sort} onSort={onSort} />;
  return (
    <Table tabIndex={-1} aria-label="Leads" data-focus-home className="outline-none">
      <TableHeader className="sticky top-0 z-10 bg-background">
        <TableRow>
          <TableHead className="w-10">
            <SelectBox checked={props.allOnPageChecked} label="Select page" onClick={props.onHeaderBox} />
          </TableHead>
          {head('Docket #', 'docket_number')}
          {head('Defendant', 'defendant_name')}
          {!compact && head('Plaintiff', 'plaintiff')}
          {!compact && head('County', 'county')}
          {head('Type', 'case_type')}
          {!compact && head('Status', 'case_status')}
          {head('Filing Date', 'filing_date')}
          {criminal ? head('Primary Charge', 'primary_charge') : head('Claim Amount', 'claim_amount')}
        </TableRow>
      </TableHeader>
      <TableBody>
        {loading ? (
          Array.from({ length: SKELETON_ROWS }, (_, i) => (
            <TableRow key={i} data-testid="lead-row-skeleton">
              {Array.from({ length: columns }, (_, j) => (
                <TableCell key={j}>
                  <Skeleton className="h-4 w-full min-w-8" />
                </TableCell>
              ))}
            </TableRow>
          ))
        ) : rows.length === 0 ? (
          <TableRow>
            <TableCell colSpan={columns} className="py-10 text-center text-muted-foreground">
              No leads found. Try adjusting your filters.
            </TableCell>
          </TableRow>
        ) : (
          rows.map((lead) => (
            <LeadRow
              key={lead.id}
              lead={lead}
              criminal={criminal}
              compact={compact}
              selected={props.selectedIds.has(lead.id)}
              claimed={props.claimedIds.has(lead.id)}
              open={props.openLeadId === lead.id}
              onToggle={() => props.onToggle(lead.id)}
              opener={props.opener(lead)}
            />
          ))
        )}
      </TableBody>
    </Table>
  );
}

// "Showing 26 - 50 of 60"; an empty answer has no range: "Showing 0 of 0".
export function showingText(page: number, pageSize: number, total: number): string {
  const first = page * pageSize + 1;
  const last = Math.min((page + 1) * pageSize, total);
  return first > last ? `Showing 0 of ${total}` : `Showing ${first} - ${last} of ${total}`;
}

// The range shown, the page size and the pager; a total not known yet shows no range.
export function TableFooter({
  page,
  pageSize,
  total,
  loading,
  onPage,
  onPageSize,
}: {
  page: number;
  pageSize: number;
  total: number | undefined;
  loading: boolean;
  onPage: (page: number) => void;
  onPageSize: (size: number) => void;
}) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-x-4 gap-y-2 border-t px-4 py-2 text-sm">
      <span className="whitespace-nowrap text-muted-foreground">{total !== undefined && showingText(page, pageSize, total)}</span>
      <div className="flex flex-wrap items-center gap-x-4 gap-y-2">
        <RowsPerPage caption="Rows:" value={pageSize} onChange={onPageSize} />
        <Pager page={page} pageSize={pageSize} total={total} loading={loading} onPage={onPage} />
      </div>
    </div>
  );
}
