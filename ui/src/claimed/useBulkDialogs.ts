// State of the bulk enrichment and validation dialogs. The screen owns them, so its buttons
// can show a run that goes on after its dialog was hidden.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { errorText } from '@/lib/errors';
import { refreshClaimedLeads } from '@/lib/queryKeys';
import { useAppStore } from '@/store/appStore';
import { useClaimedApi } from './api';
import type { ValidationBatchResult } from './types';
import type { EventProgress } from './useEventProgress';

export type Selection = { ids: () => string[]; clear: () => void };

const ZERO_ENRICH = { current: 0, total: 0, successful: 0, failed: 0 };
const ZERO_CASS = { current: 0, total: 0, deliverable: 0, undeliverable: 0 };
const ZERO_VALIDATE = { ...ZERO_CASS, suspect: 0, failed: 0 };

// Refuses an empty selection the way every bulk action does.
export function requireSelection(ids: string[], action: string): boolean {
  if (ids.length > 0) return true;
  window.alert(`Please select leads to ${action}`);
  return false;
}

export type EnrichPhase = 'idle' | 'confirming' | 'enriching' | 'validating' | 'success' | 'error';

export function useEnrichDialog(selection: Selection, enrichment: EventProgress, validation: EventProgress) {
  const api = useClaimedApi();
  const queryClient = useQueryClient();
  const provider = useAppStore((s) => s.enrichmentProvider);
  const [open, setOpen] = useState(false);
  const [phase, setPhase] = useState<EnrichPhase>('idle');
  const [error, setError] = useState<string | null>(null);
  const [counters, setCounters] = useState(ZERO_ENRICH);
  const [alsoValidate, setAlsoValidate] = useState(false);
  const [cass, setCass] = useState(ZERO_CASS);
  // The number of leads of the run, which the labels keep after the run empties the selection.
  const [runCount, setRunCount] = useState<number | null>(null);
  const running = phase === 'enriching' || phase === 'validating';

  const openDialog = () => {
    if (running || !requireSelection(selection.ids(), 'enrich')) return;
    setRunCount(null);
    setPhase('confirming');
    setError(null);
    setCounters(ZERO_ENRICH);
    setOpen(true);
  };

  const close = () => {
    setOpen(false);
    setPhase('idle');
    setError(null);
    setCounters(ZERO_ENRICH);
    setCass(ZERO_CASS);
    setAlsoValidate(false);
    setRunCount(null);
  };

  const start = async () => {
    if (running) return;
    const ids = selection.ids();
    setRunCount(ids.length);
    setPhase('enriching');
    setCounters({ current: 0, total: ids.length, successful: 0, failed: 0 });
    enrichment.startListening();
    try {
      const answer = await api.enrichParallel(ids, provider);
      setCounters({ current: answer.total, total: answer.total, successful: answer.successful, failed: answer.failed });
      refreshClaimedLeads(queryClient);
      if (alsoValidate && answer.successful > 0) {
        setPhase('validating');
        validation.startListening();
        const checked = await api.validateParallel(ids);
        setCass({
          current: checked.total,
          total: checked.total,
          deliverable: checked.results ? checked.results.filter((r) => r.success && r.deliverable).length : checked.successful,
          undeliverable: checked.total - checked.successful,
        });
      }
      setPhase('success');
      selection.clear();
    } catch (e) {
      setError(errorText(e));
      setPhase('error');
    } finally {
      enrichment.stopListening();
      validation.stopListening();
      // A failed or cut run may have changed leads as well.
      refreshClaimedLeads(queryClient);
    }
  };

  return { open, setOpen, phase, running, runCount, error, counters, alsoValidate, setAlsoValidate, cass, openDialog, close, start };
}

export type ValidatePhase = 'idle' | 'confirming' | 'validating' | 'success' | 'error';

// Deliverable, undeliverable and suspect counts of the items whose request succeeded.
export function tallyValidation(answer: ValidationBatchResult) {
  let deliverable = 0;
  let undeliverable = 0;
  let suspect = 0;
  if (!answer.results) return { deliverable: answer.successful, undeliverable, suspect };
  for (const item of answer.results) {
    if (!item.success) continue;
    if (item.status === 'deliverable') deliverable += 1;
    else if (item.status === 'undeliverable') undeliverable += 1;
    else suspect += 1;
  }
  return { deliverable, undeliverable, suspect };
}

export function useValidateDialog(selection: Selection, validation: EventProgress) {
  const api = useClaimedApi();
  const queryClient = useQueryClient();
  const [open, setOpen] = useState(false);
  const [phase, setPhase] = useState<ValidatePhase>('idle');
  const [error, setError] = useState<string | null>(null);
  const [counters, setCounters] = useState(ZERO_VALIDATE);
  const [runCount, setRunCount] = useState<number | null>(null);
  const running = phase === 'validating';

  const openDialog = () => {
    if (running || !requireSelection(selection.ids(), 'validate')) return;
    setRunCount(null);
    setPhase('confirming');
    setError(null);
    setCounters(ZERO_VALIDATE);
    setOpen(true);
  };

  const close = () => {
    setOpen(false);
    setPhase('idle');
    setError(null);
    setCounters(ZERO_VALIDATE);
    setRunCount(null);
  };

  const start = async () => {
    if (running) return;
    const ids = selection.ids();
    setRunCount(ids.length);
    setPhase('validating');
    setCounters({ ...ZERO_VALIDATE, total: ids.length });
    validation.startListening();
    try {
      const answer = await api.validateParallel(ids);
      setCounters({ current: answer.total, total: answer.total, failed: answer.failed, ...tallyValidation(answer) });
      setPhase('success');
      selection.clear();
    } catch (e) {
      setError(errorText(e));
      setPhase('error');
    } finally {
      validation.stopListening();
      refreshClaimedLeads(queryClient);
    }
  };

  return { open, setOpen, phase, running, runCount, error, counters, openDialog, close, start };
}

export type EnrichDialogState = ReturnType<typeof useEnrichDialog>;
export type ValidateDialogState = ReturnType<typeof useValidateDialog>;
