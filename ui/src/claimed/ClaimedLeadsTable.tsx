import { ArrowDownIcon, ArrowUpDownIcon, ArrowUpIcon } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/checkbox';
import { focusRing, rowFocusRing } from '@/components/ui/focus-ring';
import type { RowPanelProps } from '@/components/ui/row-panel';
import { Skeleton } from '@/components/ui/skeleton';
import { Table, TableBody, TableCell, TableCutCell, TableHead, TableHeader, TableRow } from '@/components/ui/table';
import { formatDate, joinNameParts } from '@/lib/format';
import { cn } from '@/lib/utils';
import { formatClaimAmount, textOf } from './format';
import type { SortState } from './listState';
import { StatusBadges } from './StatusBadges';
import type { ClaimedLeadWithLead } from './types';
import type { ClaimedList } from './useClaimedList';

// The header cell carries the sort state; its button cycles it.
function SortableHeader({ label, sort, onClick }: { label: string; sort: SortState; onClick: () => void }) {
  const Icon = sort.column === null ? ArrowUpDownIcon : sort.direction === 'asc' ? ArrowUpIcon : ArrowDownIcon;
  return (
    <TableHead aria-sort={sort.column === null ? undefined : sort.direction === 'asc' ? 'ascending' : 'descending'}>
      <Button variant="ghost" size="sm" className={cn('-ml-3 h-8', focusRing)} onClick={onClick}>
        {label}
        <Icon className={cn('size-3.5', sort.column === null && 'opacity-40')} />
      </Button>
    </TableHead>
  );
}

const text = (value: unknown) => textOf(value)?.trim() || '-';

export function ClaimedLeadsTable({
  list,
  openId,
  compact,
  opener,
}: {
  list: ClaimedList;
  openId: string | null;
  // While a panel is open, or the table is narrow, it leaves out County, Plaintiff and Judge
  // (the panel shows the county and the caption).
  compact: boolean;
  // Click and Enter open the row's panel.
  opener: (row: ClaimedLeadWithLead) => RowPanelProps;
}) {
  const columns = compact ? 5 : 8;
  return (
    <Table tabIndex={-1} aria-label="Claimed leads" data-focus-home className="outline-none">
      <TableHeader>
        <TableRow>
          <TableHead className="w-10">
            <Checkbox aria-label="Select page" checked={list.pageSelected} onCheckedChange={() => list.selectPage()} />
          </TableHead>
          {!compact && <TableHead>County</TableHead>}
          <SortableHeader label="Filed" sort={list.sort} onClick={list.cycleSort} />
          <TableHead>Defendant</TableHead>
          {!compact && <TableHead>Plaintiff</TableHead>}
          {!compact && <TableHead>Judge</TableHead>}
          <TableHead className="text-right">Claim Amount</TableHead>
          <TableHead className="text-right">Status</TableHead>
        </TableRow>
      </TableHeader>
      <TableBody>
        {list.loading ? (
          Array.from({ length: 10 }, (_, i) => (
            <TableRow key={i} data-testid="placeholder-row">
              {Array.from({ length: columns }, (_, j) => (
                <TableCell key={j}>
                  <Skeleton className="h-4 w-full" />
                </TableCell>
              ))}
            </TableRow>
          ))
        ) : list.rows.length === 0 ? (
          <TableRow>
            <TableCell colSpan={columns} className="h-24 text-center text-muted-foreground">
              No claimed leads found.
            </TableCell>
          </TableRow>
        ) : (
          list.rows.map((row) => {
            const lead = row.lead;
            const open = row.id === openId;
            const selected = list.selection.has(row.id);
            return (
              <TableRow
                key={row.id}
                data-testid={`claimed-row-${row.id}`}
                data-state={selected ? 'selected' : undefined}
                {...opener(row)}
                className={cn(
                  'cursor-pointer',
                  rowFocusRing,
                  open && 'bg-purple-50 outline outline-1 outline-purple-400 dark:bg-purple-950/40',
                  !open && selected && 'bg-blue-50 dark:bg-blue-950/30',
                )}
              >
                <TableCell onClick={(event) => event.stopPropagation()}>
                  <Checkbox
                    aria-label={`Select ${row.docket_number}`}
                    checked={selected}
                    onCheckedChange={() => list.toggleRow(row.id)}
                  />
                </TableCell>
                {!compact && <TableCell>{text(lead?.county)}</TableCell>}
                <TableCell>{formatDate(lead?.filing_date)}</TableCell>
                <TableCutCell value={joinNameParts(textOf(lead?.defendant_first_name), textOf(lead?.defendant_last_name))} />
                {!compact && <TableCutCell value={joinNameParts(textOf(lead?.plaintiff_first_name), textOf(lead?.plaintiff_last_name))} />}
                {!compact && <TableCutCell value={text(lead?.judge_name)} />}
                <TableCell className="text-right">{formatClaimAmount(lead?.claim_amount)}</TableCell>
                <TableCell className="text-right">
                  <StatusBadges row={row} />
                </TableCell>
              </TableRow>
            );
          })
        )}
      </TableBody>
    </Table>
  );
}
