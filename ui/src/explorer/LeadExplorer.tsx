// The Lead Explorer screen: the filter sidebar, the paged lead table with selection and
// claiming, and the detail panel of the open lead. Page, sort, scope and dialogs belong to
// one visit; the selection is cleared on every visit and every change of the request.
import { FilterIcon, SquareCheckBigIcon } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { usePanelLayout } from '@/components/ui/panel-layout';
import { firstRowOrTable, useRowPanel } from '@/components/ui/row-panel';
import { Switch } from '@/components/ui/switch';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { useFocusHandOn } from '@/lib/focusHandOn';
import { appStore, useAppStore } from '@/store/appStore';
import { useExplorerApi } from './api';
import { ClaimLeadsDialog } from './ClaimLeadsDialog';
import { FilterSidebar } from './FilterSidebar';
import { list } from './filterModel';
import { LeadDetailPanel } from './LeadDetailPanel';
import { LeadTable, TableFooter } from './LeadTable';
import { SavedSearchesDialog, SaveSearchDialog, useSavedSearches } from './SavedSearchDialogs';
import { nextSort, sortRows, type Sort } from './sorting';
import type { LeadRecord } from './types';
import { useClaimFlow } from './useClaimFlow';
import { useLeadsPage } from './useLeadsPage';
import { useShortcuts } from './useShortcuts';

type Scope = 'page' | 'all' | null;

// The sidebar (w-72) and the panel (w-[360px]). While the panel is open, or the table is
// narrow, the table leaves out Plaintiff, County and Status.
const SIDEBAR = 288;
const PANEL = 360;

const grouped = (n: number) => n.toLocaleString();
const leads = (n: number) => `${grouped(n)} ${n === 1 ? 'lead' : 'leads'}`;

export function LeadExplorer() {
  const api = useExplorerApi();
  const filter = useAppStore((s) => s.filter);
  const selectedIds = useAppStore((s) => s.selectedLeadIds);
  const claimedIds = useAppStore((s) => s.claimedLeadIds);
  const openLead = useAppStore((s) => s.selectedLead) as LeadRecord | null;
  const { toggleLeadSelection, selectAllLeads, clearSelection, setSelectedLead } = appStore.getState();

  const [sidebarShown, setSidebarShown] = useState(true);
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(25);
  const [sort, setSort] = useState<Sort | null>(null);
  const [scope, setScope] = useState<Scope>(null);
  const [hideClaimed, setHideClaimed] = useState(true);
  const [saveOpen, setSaveOpen] = useState(false);
  const [savedOpen, setSavedOpen] = useState(false);
  const claim = useClaimFlow();
  useSavedSearches();

  const screenRef = useRef<HTMLDivElement>(null);
  const layout = usePanelLayout(screenRef, { reserved: sidebarShown ? SIDEBAR : 0, panel: PANEL, rowOpen: openLead !== null });
  const panel = useRowPanel(openLead ? String(openLead.id) : null, () => setSelectedLead(null));
  const tableAndPager = useRef<HTMLDivElement>(null);
  useFocusHandOn(() => tableAndPager.current);

  const data = useLeadsPage(hideClaimed, page, pageSize);
  const rows = useMemo(() => sortRows(data.rows, sort), [data.rows, sort]);

  // A new request starts at its first page with nothing selected; this also runs on each visit.
  const resetKey = `${data.effectiveText}|${pageSize}`;
  const [seenKey, setSeenKey] = useState(resetKey);
  if (seenKey !== resetKey) {
    setSeenKey(resetKey);
    setPage(0);
    setScope(null);
  }
  useEffect(() => {
    clearSelection();
  }, [resetKey, clearSelection]);

  // Ticked while every row of the page is selected, also when every match is.
  const pageFull = rows.length > 0 && rows.every((lead) => selectedIds.has(lead.id));
  const claiming = claim.state.status === 'claiming';

  const onHeaderBox = () => {
    // A ticked box clears, however its rows were selected.
    if (pageFull) {
      clearSelection();
      setScope(null);
    } else {
      selectAllLeads(rows.map((lead) => lead.id));
      setScope('page');
    }
  };

  const selectAllMatching = () =>
    api.getLeadIdsFiltered(data.effective).then(
      (ids) => {
        selectAllLeads(ids);
        setScope('all');
      },
      (error) => console.error('Failed to select all:', error),
    );

  useShortcuts({
    e: () => {
      if (appStore.getState().selectedLeadIds.size > 0) claim.open();
    },
    s: () => setSaveOpen(true),
  });

  return (
    <div ref={screenRef} className="flex h-full min-h-0" data-testid="screen-lead-explorer">
      {sidebarShown && <FilterSidebar onOpenSaved={() => setSavedOpen(true)} onOpenSave={() => setSaveOpen(true)} />}

      <section className="flex min-w-0 flex-1 flex-col overflow-hidden">
        <div className="flex flex-wrap items-center gap-3 border-b px-4 py-2">
          <Button size="sm" variant={sidebarShown ? 'default' : 'secondary'} onClick={() => setSidebarShown((s) => !s)}>
            <FilterIcon />
            Filters
          </Button>
          {data.total !== undefined && <span className="text-sm text-muted-foreground">{leads(data.total)} found</span>}
          {selectedIds.size > 0 && (
            <div className="flex items-center gap-3 text-sm">
              <span className="font-medium text-link">
                {scope === 'all' ? `All ${grouped(selectedIds.size)} matching selected` : `${grouped(selectedIds.size)} selected`}
              </span>
              {scope === 'page' && pageFull && data.total !== undefined && data.total > rows.length && (
                <button type="button" className="text-link underline" onClick={() => void selectAllMatching()}>
                  Select all {grouped(data.total)} matching
                </button>
              )}
              <button
                type="button"
                className="text-muted-foreground hover:text-foreground"
                onClick={() => {
                  clearSelection();
                  setScope(null);
                }}
              >
                Clear
              </button>
            </div>
          )}
          <div className="ml-auto">
            <Tooltip>
              <TooltipTrigger asChild>
                <span>
                  <Button size="sm" variant="success" disabled={selectedIds.size === 0} busy={claiming} onClick={claim.open}>
                    <SquareCheckBigIcon />
                    {claiming ? 'Claiming...' : 'Claim Selected'}
                  </Button>
                </span>
              </TooltipTrigger>
              <TooltipContent>Claim selected leads (Ctrl+E)</TooltipContent>
            </Tooltip>
          </div>
        </div>

        <div className="flex items-center gap-3 border-b px-4 py-2 text-sm">
          <label className="flex items-center gap-2">
            <Switch checked={hideClaimed} onCheckedChange={setHideClaimed} className="data-[state=checked]:bg-blue-600" />
            Hide claimed leads
          </label>
          {hideClaimed && claimedIds.size > 0 && (
            <span className="text-muted-foreground">{grouped(claimedIds.size)} claimed {claimedIds.size === 1 ? 'lead' : 'leads'} hidden</span>
          )}
        </div>

        {/* The table and its pager: a control that goes or is disabled there hands the focus on. */}
        <div ref={tableAndPager} className="contents">
          <div className="relative min-h-0 flex-1 overflow-hidden [&>[data-slot=table-container]]:h-full">
            <LeadTable
              rows={rows}
              loading={data.loading}
              criminal={list(filter.case_types).includes('Criminal')}
              sort={sort}
              onSort={(key) => setSort((current) => nextSort(current, key))}
              selectedIds={selectedIds}
              claimedIds={claimedIds}
              openLeadId={openLead?.id ?? null}
              compact={layout.compact}
              allOnPageChecked={pageFull}
              onHeaderBox={onHeaderBox}
              onToggle={(id) => {
                toggleLeadSelection(id);
                setScope(null);
              }}
              opener={(lead) => panel.rowProps(String(lead.id), () => setSelectedLead(lead))}
            />
            {/* Too narrow for the panel beside the table: it lies over the table's right part. */}
            {openLead && layout.panelOver && (
              <LeadDetailPanel
                ref={panel.panelRef}
                lead={openLead}
                onClose={panel.closePanel}
                className="absolute inset-y-0 right-0 z-20 bg-background shadow-xl"
              />
            )}
          </div>

          <TableFooter
            page={page}
            pageSize={pageSize}
            total={data.total}
            loading={data.loading}
            onPage={setPage}
            onPageSize={setPageSize}
          />
        </div>
      </section>

      {openLead && !layout.panelOver && <LeadDetailPanel ref={panel.panelRef} lead={openLead} onClose={panel.closePanel} />}

      <ClaimLeadsDialog
        state={claim.state}
        selectedCount={selectedIds.size}
        onClose={claim.close}
        onClaim={() => void claim.run()}
        focusAfterClaim={() => firstRowOrTable(screenRef.current)}
      />
      <SaveSearchDialog open={saveOpen} onOpenChange={setSaveOpen} />
      <SavedSearchesDialog open={savedOpen} onOpenChange={setSavedOpen} onApplied={() => setPage(0)} />
    </div>
  );
}
