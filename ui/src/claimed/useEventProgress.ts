// Live state of one bulk run from its broadcast events ("{prefix}:progress", ":complete",
// ":error", ":rate-limited"). Events carry no run id, so a dialog listens only while its call runs.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Unlisten } from '@/lib/platform';
import { refreshClaimedLeads } from '@/lib/queryKeys';
import { useClaimedApi, type ProgressPrefix } from './api';
import type { ProgressPayload } from './types';

export type RunStatus = 'idle' | 'running' | 'complete' | 'error';

export function useEventProgress(prefix: ProgressPrefix) {
  const api = useClaimedApi();
  const queryClient = useQueryClient();
  const [progress, setProgress] = useState<ProgressPayload | null>(null);
  const [result, setResult] = useState<unknown>(null);
  const [status, setStatus] = useState<RunStatus>('idle');
  const [error, setError] = useState<unknown>(null);
  const [rateLimited, setRateLimited] = useState(false);
  const subscriptions = useRef<Unlisten[]>([]);

  const stopListening = useCallback(() => {
    for (const unlisten of subscriptions.current) unlisten();
    subscriptions.current = [];
  }, []);

  const startListening = useCallback(() => {
    stopListening();
    setProgress(null);
    setResult(null);
    setError(null);
    setRateLimited(false);
    setStatus('running');
    subscriptions.current = [
      api.onProgress(prefix)((payload) => {
        setProgress(payload);
        setRateLimited(payload?.rate_limited === true);
      }),
      // The run's leads changed, also when its call's answer is late or lost.
      api.onComplete(prefix)((payload) => {
        setResult(payload);
        setStatus('complete');
        refreshClaimedLeads(queryClient);
      }),
      api.onError(prefix)((payload) => {
        setError(payload);
        setStatus('error');
      }),
      api.onRateLimited(prefix)(() => setRateLimited(true)),
    ];
  }, [api, prefix, queryClient, stopListening]);

  const reset = useCallback(() => {
    stopListening();
    setProgress(null);
    setResult(null);
    setError(null);
    setRateLimited(false);
    setStatus('idle');
  }, [stopListening]);

  useEffect(() => stopListening, [stopListening]);

  const percent = progress && progress.total > 0 ? Math.round((progress.completed / progress.total) * 100) : 0;
  return useMemo(
    () => ({ progress, result, status, error, rateLimited, percent, startListening, stopListening, reset }),
    [progress, result, status, error, rateLimited, percent, startListening, stopListening, reset],
  );
}

export type EventProgress = ReturnType<typeof useEventProgress>;

// The figures a dialog shows: the latest event when one arrived, else the phase's own counters.
export function liveFigures(progress: ProgressPayload | null, current: number, total: number, successful: number) {
  const figures = progress ?? { completed: current, total, successful, failed: 0, skipped: 0, retried: 0 };
  const percent = figures.total > 0 ? Math.round((figures.completed / figures.total) * 100) : 0;
  return { ...figures, percent };
}
