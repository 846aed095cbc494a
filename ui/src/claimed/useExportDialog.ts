// State of the export dialog: destination, rule choice, USPS presort with its live preview,
// optional address validation before the export, and the export's progress events.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '@/lib/errors';
import { queryKeys, refreshClaimedLeads } from '@/lib/queryKeys';
import { useClaimedApi } from './api';
import type { ExportProgress, ExportResult, ExportRuleSummary, PresortStatistics } from './types';
import { requireSelection, type Selection } from './useBulkDialogs';

export type ExportPhase = 'idle' | 'confirming' | 'exporting' | 'success' | 'error';
export type MailClass = 'first-class' | 'marketing';

const ZERO_CASS = { current: 0, total: 0, deliverable: 0, undeliverable: 0 };
const ZERO_PROGRESS: ExportProgress = { current: 0, total: 0, message: '', step: '' };

// "claimed_leads_export_2025-03-04T09-05-07.csv" for that instant in UTC.
export function exportFileName(now: Date): string {
  return `claimed_leads_export_${now.toISOString().replace(/[:.]/g, '-').slice(0, 19)}.csv`;
}

export function useExportDialog(selection: Selection) {
  const api = useClaimedApi();
  const queryClient = useQueryClient();
  const rulesQuery = useQuery({ queryKey: queryKeys.exportRules, queryFn: api.getExportRules });
  const storage = useQuery({ queryKey: queryKeys.storageStatus, queryFn: api.getStorageStatus, staleTime: 60_000 });
  const rules: ExportRuleSummary[] = rulesQuery.data ?? [];
  // A rule list marked stale (a rule changed) or not read yet is being read: until it arrives the
  // dialog offers no rules and starts no export, so an export applies the rules it showed.
  const rulesLoading = rulesQuery.isFetching && (rulesQuery.isStale || rulesQuery.data === undefined);
  const cloudUsable = storage.data?.enabled === true;

  const [open, setOpen] = useState(false);
  const [phase, setPhase] = useState<ExportPhase>('idle');
  const [error, setError] = useState<string | null>(null);
  const [destination, setDestination] = useState<'local' | 'cloud' | null>(null);
  const [result, setResult] = useState<ExportResult | null>(null);
  const [validateFirst, setValidateFirst] = useState(false);
  const [cass, setCass] = useState(ZERO_CASS);
  const [progress, setProgress] = useState<ExportProgress>(ZERO_PROGRESS);
  const [presort, setPresort] = useState(false);
  const [mailClass, setMailClass] = useState<MailClass>('first-class');
  const [excludeNonDeliverable, setExcludeNonDeliverable] = useState(true);
  const [preview, setPreview] = useState<PresortStatistics | null>(null);
  const [previewLoading, setPreviewLoading] = useState(false);
  const [applyRules, setApplyRules] = useState(true);
  const [selectedRules, setSelectedRules] = useState<ReadonlySet<string>>(new Set());
  // One export at a time: set from the click that starts one (the save dialog included) to its end.
  const busy = useRef(false);
  const [choosing, setChoosing] = useState(false);
  // Set once the export itself runs, so the path dialog alone does not read as exporting.
  const [running, setRunning] = useState(false);
  const [runCount, setRunCount] = useState<number | null>(null);

  const enabledRuleIds = () => new Set(rules.filter((r) => r.enabled).map((r) => r.id));
  // A list that differs from the last one chooses anew, as an opening does.
  useEffect(() => {
    const list = rulesQuery.data ?? [];
    setSelectedRules(new Set(list.filter((r) => r.enabled).map((r) => r.id)));
    if (list.length > 0) setApplyRules(true);
  }, [rulesQuery.data]);

  // Progress events count only while an export runs.
  useEffect(() => {
    if (phase !== 'exporting') return;
    const unlisten = api.onExportProgress((payload) => setProgress(payload));
    return () => {
      unlisten();
      setProgress(ZERO_PROGRESS);
    };
  }, [phase, api]);

  const previewRun = useRef(0);
  useEffect(() => {
    if (!open || !presort) return;
    const ids = selection.ids();
    if (ids.length === 0) {
      setPreview(null);
      return;
    }
    const run = ++previewRun.current;
    setPreviewLoading(true);
    api
      .previewPresort(ids, mailClass, excludeNonDeliverable)
      .then((stats) => run === previewRun.current && setPreview(stats))
      .catch((e) => {
        console.error('Failed to load presort preview:', e);
        if (run === previewRun.current) setPreview(null);
      })
      .finally(() => run === previewRun.current && setPreviewLoading(false));
    // The selection is read when an option changes; it cannot change while the dialog is open.
  }, [open, presort, mailClass, excludeNonDeliverable, api]);

  const csvExport = useMutation({
    mutationFn: (v: { ids: string[]; filePath: string; ruleIds: string[] }) => api.exportCsv(v.ids, v.filePath, v.ruleIds),
  });

  const openDialog = () => {
    if (busy.current || !requireSelection(selection.ids(), 'export')) return;
    setRunCount(null);
    setPhase('confirming');
    setError(null);
    setResult(null);
    setDestination(null);
    setValidateFirst(false);
    setCass(ZERO_CASS);
    if (rules.length > 0) {
      setSelectedRules(enabledRuleIds());
      setApplyRules(true);
    }
    // Someone else may have changed the rules since: read them again, showing these meanwhile.
    void rulesQuery.refetch({ cancelRefetch: false });
    setOpen(true);
  };

  // The presort tick is off after every closing, by any road; a preview still on its way is dropped.
  const dropPresort = () => {
    setPresort(false);
    setPreview(null);
    setPreviewLoading(false);
    previewRun.current += 1;
  };

  // Escape, the overlay and the X only hide the dialog: an export in flight goes on.
  const hide = (next: boolean) => {
    setOpen(next);
    if (!next) dropPresort();
  };

  const close = () => {
    setOpen(false);
    setPhase('idle');
    setError(null);
    setResult(null);
    setDestination(null);
    dropPresort();
    if (!busy.current) setRunCount(null);
  };

  // Runs one export unless one already runs; a failure ends in the error phase.
  const exclusive = async (body: () => Promise<void>) => {
    if (busy.current || rulesLoading) return;
    busy.current = true;
    setChoosing(true);
    try {
      await body();
    } catch (e) {
      fail(e);
      // A failed or timed-out export may have marked leads exported.
      refreshClaimedLeads(queryClient);
    } finally {
      busy.current = false;
      setChoosing(false);
      setRunning(false);
    }
  };

  const ruleIds = () => (applyRules ? [...selectedRules] : []);

  const validateBeforeExport = async (ids: string[]) => {
    let deliverable = 0;
    let undeliverable = 0;
    setCass({ current: 0, total: ids.length, deliverable, undeliverable });
    for (const [i, id] of ids.entries()) {
      try {
        const answer = await api.validateAddress(id);
        if (answer?.deliverable === true) deliverable += 1;
        else undeliverable += 1;
      } catch {
        undeliverable += 1;
      }
      setCass({ current: i + 1, total: ids.length, deliverable, undeliverable });
    }
    refreshClaimedLeads(queryClient);
  };

  const finish = (answer: ExportResult, cloud: boolean) => {
    setResult(answer);
    setPhase('success');
    refreshClaimedLeads(queryClient);
    if (cloud) void queryClient.invalidateQueries({ queryKey: queryKeys.storageFiles });
    selection.clear();
  };

  const fail = (e: unknown) => {
    setError(errorText(e));
    setPhase('error');
  };

  const exportLocal = () =>
    exclusive(async () => {
      const ids = selection.ids();
      const filePath = await api.saveFileDialog({
        defaultPath: exportFileName(new Date()),
        filters: [{ name: 'CSV Files', extensions: ['csv'] }],
        title: 'Save Claimed Leads Export',
      });
      if (!filePath) return;
      setRunning(true);
      setRunCount(ids.length);
      setPhase('exporting');
      setDestination('local');
      if (validateFirst) await validateBeforeExport(ids);
      if (presort) {
        const answer = await api.exportWithPresort(ids, filePath, mailClass, excludeNonDeliverable, ruleIds());
        finish({ kind: 'local-presort', ...answer }, false);
      } else {
        const answer = await csvExport.mutateAsync({ ids, filePath, ruleIds: ruleIds() });
        finish({ kind: 'local', ...answer }, false);
      }
    });

  const exportCloud = () =>
    exclusive(async () => {
      const ids = selection.ids();
      setRunning(true);
      setRunCount(ids.length);
      setPhase('exporting');
      setDestination('cloud');
      if (validateFirst) await validateBeforeExport(ids);
      if (presort) {
        const answer = await api.exportCloudWithPresort(ids, mailClass, excludeNonDeliverable, ruleIds());
        finish({ kind: 'cloud-presort', ...answer }, true);
      } else {
        const answer = await api.exportCloud(ids, ruleIds());
        finish({ kind: 'cloud', ...answer }, true);
      }
    });

  const toggleRule = (id: string) =>
    setSelectedRules((current) => {
      const next = new Set(current);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  return {
    open,
    setOpen: hide,
    phase,
    error,
    destination,
    result,
    rules,
    rulesLoading,
    cloudUsable,
    validateFirst,
    setValidateFirst,
    cass,
    progress,
    presort,
    setPresort,
    mailClass,
    setMailClass,
    excludeNonDeliverable,
    setExcludeNonDeliverable,
    preview,
    previewLoading,
    applyRules,
    setApplyRules,
    selectedRules,
    // The selected rules the export applies: disabled ones are left out by the back end.
    appliedRuleCount: rules.filter((r) => r.enabled && selectedRules.has(r.id)).length,
    toggleRule,
    selectAllRules: () => setSelectedRules(new Set(rules.map((r) => r.id))),
    selectNoRules: () => setSelectedRules(new Set()),
    running,
    // From the click on a destination (its path dialog included) to the export's end.
    busy: choosing,
    runCount,
    openDialog,
    close,
    exportLocal,
    exportCloud,
  };
}

export type ExportDialogState = ReturnType<typeof useExportDialog>;
