import { useCallback, useEffect, useState } from 'react';
import type { Commands } from '@/lib/commands';

export type GateState =
  | { status: 'initializing' }
  | { status: 'ready' }
  | { status: 'failed'; error: string | null };

export const POLL_INTERVAL_MS = 500;
// How long the gate waits without any status answer before it shows the failure.
export const SILENCE_LIMIT_MS = 60_000;

export const silenceText = (reason: string) => `The application did not answer: ${reason}`;

// Tracks the back end's start-up: listens for its ready/failed events and polls its status
// until one of them arrives; the first arrival wins. A restart begins a new start: the gate waits
// for the new process (the old one answers no status once its restart was accepted) and settles
// again. A status call that keeps failing for SILENCE_LIMIT_MS settles as failed.
export function useBackendGate(commands: Commands): { state: GateState; restart: () => Promise<void> } {
  const [state, setState] = useState<GateState>({ status: 'initializing' });
  const [start, setStart] = useState(0);

  useEffect(() => {
    let live = true;
    let settled = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    let lastAnswer = Date.now();
    let lastFailure = 'the status call got no reply';

    const settle = (next: GateState) => {
      if (!live || settled) return;
      settled = true;
      clearInterval(timer);
      setState(next);
    };

    const poll = () => {
      commands.getBackendStatus().then(
        (answer) => {
          lastAnswer = Date.now();
          if (answer?.status === 'ready') settle({ status: 'ready' });
          else if (answer?.status === 'failed') settle({ status: 'failed', error: answer.error || 'Unknown error' });
        },
        (error: unknown) => {
          // A failed call is ignored (a restarting process refuses it too); the next tick asks again.
          lastFailure = typeof error === 'string' ? error : String(error);
        },
      );
    };
    const tick = () => {
      if (Date.now() - lastAnswer >= SILENCE_LIMIT_MS) settle({ status: 'failed', error: silenceText(lastFailure) });
      else poll();
    };

    const unlistenReady = commands.onBackendReady(() => settle({ status: 'ready' }));
    const unlistenFailed = commands.onBackendInitFailed((error) => settle({ status: 'failed', error }));

    // The immediate call covers a back end that was ready before we subscribed.
    poll();
    timer = setInterval(tick, POLL_INTERVAL_MS);

    return () => {
      live = false;
      clearInterval(timer);
      unlistenReady();
      unlistenFailed();
    };
  }, [commands, start]);

  // Rejects when the restart was refused, leaving the failure shown.
  const restart = useCallback(async () => {
    await commands.restartProcess();
    setState({ status: 'initializing' });
    setStart((n) => n + 1);
  }, [commands]);

  return { state, restart };
}
