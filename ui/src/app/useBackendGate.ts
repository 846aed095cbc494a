import { useEffect, useState } from 'react';
import type { Commands } from '@/lib/commands';

export type GateState =
  | { status: 'initializing' }
  | { status: 'ready' }
  | { status: 'failed'; error: string | null };

export const POLL_INTERVAL_MS = 500;

// Tracks the back end's start-up: listens for its ready/failed events and polls its status
// until one of them arrives. "ready" and "failed" are final; the first arrival wins.
export function useBackendGate(commands: Commands): GateState {
  const [state, setState] = useState<GateState>({ status: 'initializing' });

  useEffect(() => {
    let live = true;
    let settled = false;
    let timer: ReturnType<typeof setInterval> | undefined;

    const settle = (next: GateState) => {
      if (!live || settled) return;
      settled = true;
      clearInterval(timer);
      setState(next);
    };

    const poll = () => {
      commands.getBackendStatus().then(
        (answer) => {
          if (answer?.status === 'ready') settle({ status: 'ready' });
          else if (answer?.status === 'failed') settle({ status: 'failed', error: answer.error || 'Unknown error' });
        },
        () => {
          // A failed call is ignored; the next tick asks again.
        },
      );
    };

    const unlistenReady = commands.onBackendReady(() => settle({ status: 'ready' }));
    const unlistenFailed = commands.onBackendInitFailed((error) => settle({ status: 'failed', error }));

    // The immediate call covers a back end that was ready before we subscribed.
    poll();
    timer = setInterval(poll, POLL_INTERVAL_MS);

    return () => {
      live = false;
      clearInterval(timer);
      unlistenReady();
      unlistenFailed();
    };
  }, [commands]);

  return state;
}
