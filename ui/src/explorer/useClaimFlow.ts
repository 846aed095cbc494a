// The claim flow of the Lead Explorer: the selection goes to the back end in batches of 5,
// one after another; success marks the leads claimed, and every run refreshes the claim lists.
// A run stopped by a switch of organisation leaves a notice of what it claimed and what not.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useRef, useState } from 'react';
import { errorText } from '@/lib/errors';
import { refreshClaimedLeads } from '@/lib/queryKeys';
import { claimStoppedText, isLeaving, isSwitchedRefusal, leaveNotice, organizationLeft, trackRun } from '@/session/switchedRuns';
import { currentIdentity } from '@/session/userData';
import { appStore } from '@/store/appStore';
import { useExplorerApi } from './api';

export const CLAIM_BATCH_SIZE = 5;

export type ClaimStatus = 'idle' | 'confirming' | 'claiming' | 'success' | 'error';

export type ClaimState = {
  open: boolean;
  status: ClaimStatus;
  error: string | null;
  result: number | null;
  progress: { current: number; total: number };
};

const CLOSED: ClaimState = { open: false, status: 'idle', error: null, result: null, progress: { current: 0, total: 0 } };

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
    const asked = currentIdentity();
    const { tenant } = appStore.getState();
    // Leads claimed (answered) so far, and the batch waiting for its answer.
    let claimed = 0;
    let inFlight = 0;
    const report = () => claimStoppedText(claimed, ids.length, tenant?.name ?? 'the organization', inFlight);
    setState((s) => ({ ...s, status: 'claiming', error: null, progress: { current: 0, total: ids.length } }));
    const batches = async (): Promise<boolean> => {
      for (let i = 0; i < ids.length; i += CLAIM_BATCH_SIZE) {
        // After a sign-out or a switch, the batches left would claim for the identity signed in
        // now, and the store already belongs to it.
        if (currentIdentity() !== asked || isLeaving()) {
          if (asked?.startsWith(`${appStore.getState().user?.id}|`) || isLeaving()) leaveNotice(report());
          return false;
        }
        const batch = ids.slice(i, i + CLAIM_BATCH_SIZE);
        inFlight = batch.length;
        try {
          await api.claimLeads(batch);
        } catch (error) {
          inFlight = 0;
          // Refused for an organisation the user is no longer in: nothing of the batch was done.
          if (isSwitchedRefusal(error) && (await organizationLeft(tenant?.id))) {
            leaveNotice(report());
            return false;
          }
          setState((s) => ({ ...s, status: 'error', error: errorText(error) }));
          return false;
        }
        inFlight = 0;
        claimed += batch.length;
        setState((s) => ({ ...s, progress: { current: claimed, total: ids.length } }));
      }
      return true;
    };
    try {
      if (!(await trackRun(batches(), report))) return;
    } finally {
      claiming.current = false;
      // Earlier batches, or a failed one, may have claimed leads: the lists are read again.
      refreshClaimedLeads(queryClient);
    }
    if (currentIdentity() !== asked) return;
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
