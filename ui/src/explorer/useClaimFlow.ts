// The claim flow of the Lead Explorer: the selection goes to the back end in batches of 5,
// one after another; success marks the leads claimed, and every run refreshes the claim lists.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useRef, useState } from 'react';
import { errorText } from '@/lib/errors';
import { refreshClaimedLeads } from '@/lib/queryKeys';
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
    setState((s) => ({ ...s, status: 'claiming', error: null, progress: { current: 0, total: ids.length } }));
    try {
      for (let i = 0; i < ids.length; i += CLAIM_BATCH_SIZE) {
        // After a sign-out or a switch, the batches left would claim for the identity signed in
        // now, and the store already belongs to it.
        if (currentIdentity() !== asked) return;
        await api.claimLeads(ids.slice(i, i + CLAIM_BATCH_SIZE));
        const current = Math.min(i + CLAIM_BATCH_SIZE, ids.length);
        setState((s) => ({ ...s, progress: { current, total: ids.length } }));
      }
    } catch (error) {
      setState((s) => ({ ...s, status: 'error', error: errorText(error) }));
      return;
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
