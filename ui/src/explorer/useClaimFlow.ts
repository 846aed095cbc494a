// The claim flow of the Lead Explorer: the selection goes to the back end in batches of 5,
// one after another; success marks the leads claimed, and every run refreshes the claim lists.
// A run stopped by a switch of organisation leaves a notice of what it claimed and what not; one
// cut by a restart or a quit leaves one that is read back once the back end answers again.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useRef, useState } from 'react';
import { errorText, isCutByExit, isStoppingRefusal } from '@/lib/errors';
import { refreshClaimedLeads } from '@/lib/queryKeys';
import { claimStoppedText, leaveCutClaim, runOrigin, runSteps, type CutClaim, type RunEnd } from '@/session/switchedRuns';
import { currentIdentity } from '@/session/userData';
import { appStore } from '@/store/appStore';
import { useExplorerApi } from './api';

export const CLAIM_BATCH_SIZE = 5;

// 'stopped': cut by a restart or a quit, with `error` telling what is known.
export type ClaimStatus = 'idle' | 'confirming' | 'claiming' | 'success' | 'error' | 'stopped';

export type ClaimState = {
  open: boolean;
  status: ClaimStatus;
  error: string | null;
  result: number | null;
  // Stopped with a batch whose answer was lost: it is read back once the back end answers again.
  readBack: boolean;
  progress: { current: number; total: number };
};

const CLOSED: ClaimState = { open: false, status: 'idle', error: null, result: null, readBack: false, progress: { current: 0, total: 0 } };

export function useClaimFlow() {
  const api = useExplorerApi();
  const queryClient = useQueryClient();
  const [state, setState] = useState<ClaimState>(CLOSED);
  // Set while the batches run: opening again or a second run does nothing until it ends.
  const claiming = useRef(false);

  // With nothing selected the flow refuses with an alert instead of opening.
  const open = useCallback(() => {
    if (claiming.current) return;
    if (appStore.getState().selectedLeadIds.size === 0) {
      window.alert('Please select leads to claim');
      return;
    }
    setState({ ...CLOSED, open: true, status: 'confirming' });
  }, []);

  const close = useCallback(() => setState((s) => (s.status === 'claiming' ? s : CLOSED)), []);

  // Sends the whole selection, in the order it was selected, from its first batch.
  const run = useCallback(async () => {
    if (claiming.current) return;
    claiming.current = true;
    const ids = [...appStore.getState().selectedLeadIds];
    const origin = runOrigin();
    // Leads claimed (answered) so far, and the batch waiting for its answer.
    let claimed = 0;
    let inFlight = 0;
    const organization = origin.tenant?.name ?? 'the organization';
    let cut: CutClaim | null = null;
    setState((s) => ({ ...s, status: 'claiming', error: null, progress: { current: 0, total: ids.length } }));
    let end: RunEnd;
    try {
      end = await runSteps({
        origin,
        steps: Math.ceil(ids.length / CLAIM_BATCH_SIZE),
        step: async (n) => {
          const batch = ids.slice(n * CLAIM_BATCH_SIZE, (n + 1) * CLAIM_BATCH_SIZE);
          inFlight = batch.length;
          await api.claimLeads(batch);
          inFlight = 0;
          claimed += batch.length;
          setState((s) => ({ ...s, progress: { current: claimed, total: ids.length } }));
        },
        // A failed batch ends the run. One cut by the exit may have been written: its leads are
        // read back later, unless the back end refused it as it stopped.
        failed: (error, n) => {
          inFlight = 0;
          if (isCutByExit(error)) {
            const batch = isStoppingRefusal(error) ? [] : ids.slice(n * CLAIM_BATCH_SIZE, (n + 1) * CLAIM_BATCH_SIZE);
            cut = { tenant: origin.tenant?.id ?? null, organization, total: ids.length, claimed, unanswered: batch };
          }
          return false;
        },
        report: () => claimStoppedText(claimed, ids.length, organization, inFlight),
      });
    } finally {
      claiming.current = false;
      // Earlier batches, or a failed one, may have claimed leads: the lists are read again.
      refreshClaimedLeads(queryClient);
    }
    const stopped = cut as CutClaim | null;
    if (typeof end === 'object' && stopped) {
      leaveCutClaim(stopped, origin.identity?.split('|')[0] ?? null);
      const text = claimStoppedText(stopped.claimed, stopped.total, organization, stopped.unanswered.length, 'restart');
      setState((s) => ({ ...s, status: 'stopped', error: text, readBack: stopped.unanswered.length > 0 }));
    } else if (typeof end === 'object') {
      const error = errorText(end.failed);
      setState((s) => ({ ...s, status: 'error', error }));
    }
    if (end !== 'done' || currentIdentity() !== origin.identity) return;
    setState((s) => ({ ...s, status: 'success', result: ids.length }));
    const store = appStore.getState();
    store.addClaimedLeadIds(ids);
    store.clearSelection();
  }, [api, queryClient]);

  return { state, open, close, run };
}

export function claimPercentage({ current, total }: { current: number; total: number }): number {
  return total === 0 ? 0 : Math.round((current / total) * 100);
}
