import { DownloadIcon, SearchIcon, ShieldIcon, SparklesIcon } from 'lucide-react';
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { DateRangePicker } from '@/components/filters/DateRangePicker';
import { DebouncedSearchInput } from '@/components/filters/DebouncedSearchInput';
import { Button } from '@/components/ui/button';
import { Card, CardContent } from '@/components/ui/card';
import { Pager } from '@/components/ui/pager';
import { usePanelLayout } from '@/components/ui/panel-layout';
import { firstRowOrTable, useRowPanel } from '@/components/ui/row-panel';
import { RowsPerPage } from '@/components/ui/rows-per-page';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { useFocusHandOn } from '@/lib/focusHandOn';
import { EnrichDialog, ValidateDialog } from './BulkDialogs';
import { ClaimedLeadDetailPanel } from './ClaimedLeadDetailPanel';
import { ClaimedLeadsTable } from './ClaimedLeadsTable';
import { ExportDialog } from './ExportDialog';
import { hasActiveFilters, type EnrichedChoice, type ExportedChoice, type ValidatedChoice } from './listState';
import type { ClaimedLeadWithLead } from './types';
import { useEnrichDialog, useValidateDialog, type Selection } from './useBulkDialogs';
import { useClaimedList } from './useClaimedList';
import { useEventProgress } from './useEventProgress';
import { useExportDialog } from './useExportDialog';

const grouped = new Intl.NumberFormat('en-US');
// The panel's width (w-[420px]).
const PANEL = 420;

function FilterSelect<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T;
  options: [T, string][];
  onChange: (value: T) => void;
}) {
  // The label stands in the trigger, as the date ranges beside it show theirs.
  return (
    <Select value={value} onValueChange={(v) => onChange(v as T)}>
      <SelectTrigger aria-label={label} className="min-w-[160px]">
        <span className="text-muted-foreground">{label}:</span>
        <span className="mr-auto">
          <SelectValue />
        </span>
      </SelectTrigger>
      <SelectContent>
        {options.map(([v, text]) => (
          <SelectItem key={v} value={v}>
            {text}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

function Action({ tip, children }: { tip: string; children: ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span>{children}</span>
      </TooltipTrigger>
      <TooltipContent>{tip}</TooltipContent>
    </Tooltip>
  );
}

// The tenant's claimed leads: filters, paging, a selection across pages and the bulk actions.
export function ClaimedLeads() {
  const list = useClaimedList();
  const [panelLead, setPanelLead] = useState<ClaimedLeadWithLead | null>(null);
  const panel = useRowPanel(panelLead?.id ?? null, () => setPanelLead(null));
  const screenRef = useRef<HTMLDivElement>(null);
  const tableAndPager = useRef<HTMLDivElement>(null);
  useFocusHandOn(() => tableAndPager.current);
  const layout = usePanelLayout(screenRef, { reserved: 0, panel: PANEL, rowOpen: panelLead !== null });

  // Dialogs read the selection when they act, so a run takes what was selected at its start.
  const selectionRef = useRef(list.selection);
  selectionRef.current = list.selection;
  const clear = list.clearSelection;
  const selection: Selection = useMemo(() => ({ ids: () => [...selectionRef.current], clear }), [clear]);

  const enrichment = useEventProgress('enrichment');
  const validation = useEventProgress('validation');
  const enrich = useEnrichDialog(selection, enrichment, validation);
  const validate = useValidateDialog(selection, validation);
  const exporter = useExportDialog(selection);

  const enrichRunning = enrich.running;
  const validateRunning = validate.running;
  const pageUnvalidated = list.rows.filter((r) => list.selection.has(r.id) && r.enriched && !r.validated).length;
  const { filters, count } = list;
  const shownCount = count ?? list.rows.length;
  const none = list.selection.size === 0;
  const focusTable = () => firstRowOrTable(screenRef.current);

  return (
    <div ref={screenRef} className="flex h-full min-h-0">
      {/* The table takes the height the rest leaves and scrolls on its own. */}
      <div className="flex min-w-0 flex-1 flex-col gap-4 overflow-hidden p-6" data-testid="screen-claimed-leads">
        <div>
          <h1 className="text-2xl font-bold tracking-tight">Claimed Leads</h1>
          <p className="text-sm text-muted-foreground">History of all leads you've claimed and downloaded</p>
        </div>

        <Card className="py-4">
          <CardContent className="flex flex-wrap items-center gap-2 px-4">
            <DebouncedSearchInput
              value={filters.search}
              onChange={(search) => list.updateFilters({ search })}
              placeholder="Search by docket number..."
              icon={<SearchIcon />}
              className="w-[240px]"
            />
            <FilterSelect<EnrichedChoice>
              label="Enrichment"
              value={filters.enriched}
              onChange={(enriched) => list.updateFilters({ enriched })}
              options={[
                ['all', 'All Leads'],
                ['enriched', 'Enriched Only'],
                ['not-enriched', 'Not Enriched'],
              ]}
            />
            <FilterSelect<ExportedChoice>
              label="Export"
              value={filters.exported}
              onChange={(exported) => list.updateFilters({ exported })}
              options={[
                ['all', 'All'],
                ['exported', 'Exported'],
                ['not_exported', 'Not Exported'],
              ]}
            />
            <FilterSelect<ValidatedChoice>
              label="CASS"
              value={filters.validated}
              onChange={(validated) => list.updateFilters({ validated })}
              options={[
                ['all', 'All'],
                ['validated', 'CASS Validated'],
                ['not_validated', 'Not Validated'],
              ]}
            />
            <DateRangePicker label="Claimed" value={filters.claimed} onChange={(claimed) => list.updateFilters({ claimed })} />
            <DateRangePicker label="Filed" value={filters.filed} onChange={(filed) => list.updateFilters({ filed })} />
            {hasActiveFilters(filters) && (
              <Button variant="ghost" onClick={list.resetFilters}>
                Clear Filters
              </Button>
            )}
          </CardContent>
        </Card>

        <div className="flex flex-wrap items-center justify-end gap-3 border-t pt-3 text-sm">
          {!none && (
            <span className="flex items-center gap-2">
              <span data-testid="selection-count">
                {grouped.format(list.selection.size)} selected
                {list.scope === 'all' && count !== undefined ? ' (all matching)' : ''}
              </span>
              {list.scope === 'page' && count !== undefined && count > list.pageSize && (
                <button type="button" className="text-primary hover:underline" onClick={() => void list.selectAllMatching()}>
                  Select all {grouped.format(count)} matching
                </button>
              )}
              <button type="button" className="text-primary hover:underline" onClick={list.clearSelection}>
                Clear
              </button>
            </span>
          )}
          <span className="text-muted-foreground" data-testid="claimed-count">
            {grouped.format(shownCount)} claimed lead{shownCount === 1 ? '' : 's'}
          </span>
          <Action tip="Enrich selected leads with contact info">
            <Button variant="outline" disabled={none} busy={enrichRunning} onClick={enrich.openDialog}>
              <SparklesIcon />
              {enrich.phase === 'enriching' ? 'Enriching...' : enrich.phase === 'validating' ? 'Validating...' : 'Enrich Selected'}
            </Button>
          </Action>
          <Action tip="CASS-Certified™ address validation for enriched leads">
            <Button variant="outline" disabled={none} busy={validateRunning} onClick={validate.openDialog}>
              <ShieldIcon />
              {validateRunning ? 'Validating...' : 'Validate Addresses'}
            </Button>
          </Action>
          <Action tip="Export selected leads to CSV">
            <Button variant="success" disabled={none} busy={exporter.running} onClick={exporter.openDialog}>
              <DownloadIcon />
              {exporter.running ? 'Exporting...' : 'Export CSV'}
            </Button>
          </Action>
        </div>

        {/* The table and its pager: a control that goes or is disabled there hands the focus on. */}
        <div ref={tableAndPager} className="contents">
          <div className="relative min-h-0 flex-1 overflow-hidden rounded-md border [&>[data-slot=table-container]]:h-full">
            <ClaimedLeadsTable
              list={list}
              openId={panelLead?.id ?? null}
              compact={layout.compact}
              opener={(row) => panel.rowProps(row.id, () => setPanelLead(row))}
            />
            {/* Too narrow for the panel beside the table: it lies over the table's right part. */}
            {panelLead && layout.panelOver && (
              <ClaimedLeadDetailPanel
                key={panelLead.id}
                ref={panel.panelRef}
                record={panelLead}
                onClose={panel.closePanel}
                className="absolute inset-y-0 right-0 z-20 shadow-xl"
              />
            )}
          </div>

          <div className="flex flex-wrap items-center justify-between gap-3 text-sm">
            <RowsPerPage caption="Rows per page:" value={list.pageSize} onChange={list.setPageSize} />
            <Pager page={list.pageIndex} pageSize={list.pageSize} total={count} loading={list.loading} onPage={list.goToPage} />
          </div>
        </div>
      </div>

      {panelLead && !layout.panelOver && (
        <ClaimedLeadDetailPanel key={panelLead.id} ref={panel.panelRef} record={panelLead} onClose={panel.closePanel} />
      )}

      {/* A run empties the selection and so disables its button: the focus goes to the table. */}
      <EnrichDialog
        state={enrich}
        count={list.selection.size}
        enrichment={enrichment}
        validation={validation}
        focusAfterClose={focusTable}
      />
      <ValidateDialog state={validate} count={list.selection.size} validation={validation} focusAfterClose={focusTable} />
      <ExportDialog
        state={exporter}
        count={list.selection.size}
        pageUnvalidated={pageUnvalidated}
        focusAfterClose={focusTable}
      />
    </div>
  );
}
