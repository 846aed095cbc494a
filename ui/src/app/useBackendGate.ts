import { useCallback, useEffect, useRef, useState } from 'react';
import type { Commands } from '@/lib/commands';
import { isUnreachable } from '@/lib/errors';

// `overdue`: the start has not ended within START_LIMIT_MS; the gate still waits for it.
export type GateState =
  | { status: 'initializing'; overdue?: boolean }
  | { status: 'ready' }
  | { status: 'failed'; error: string | null };

export const POLL_INTERVAL_MS = 500;
// How long the gate waits without any status answer before it shows the failure.
export const SILENCE_LIMIT_MS = 60_000;
// How long a start that keeps answering "initializing" runs before the gate offers Retry.
export const START_LIMIT_MS = 60_000;
// The most of one gap between two polls that counts towards those limits.
const MAX_TICK_GAP_MS = 5_000;

const reloadPage = () => window.location.reload();

export const silenceText = (reason: string) => `The application did not answer: ${reason}`;
export const OVERDUE_TEXT = 'The start has not finished connecting to the databases.';

// Tracks the back end's start-up: listens for its ready/failed events and polls its status
// until one of them arrives; the first arrival wins. A restart begins a new start: the gate waits
// for the new process (the old one answers no status once its restart was accepted) and settles
// again. A status call that keeps failing for SILENCE_LIMIT_MS settles as failed; a start still
// answering "initializing" after START_LIMIT_MS is marked overdue and polled on.
// The failure screen follows the process too: it asks the status every poll interval, and once
// the process answers "initializing" or "ready" (another page's Retry started it again) the gate
// waits for that start as after Retry.
// Once open, the gate follows the process: whenever the event stream opens or ends it asks the
// process's launch id; no answer (the process is going or gone) closes the gate to wait for the
// next start as after Retry, and another id (a restart, maybe into an installed update) reloads
// the page, so that it is the new process's own page, signed out as every start is.
export function useBackendGate(
  commands: Commands,
  reload: () => void = reloadPage,
): { state: GateState; restart: () => Promise<void> } {
  const [state, setState] = useState<GateState>({ status: 'initializing' });
  const [start, setStart] = useState(0);
  // The launch id of the process this page first found ready.
  const launch = useRef<string | null>(null);
  const open = state.status === 'ready';
  const failed = state.status === 'failed';

  // Waits for the start of a new process as after Retry.
  const awaitStart = useCallback(() => {
    setState({ status: 'initializing' });
    setStart((n) => n + 1);
  }, []);

  useEffect(() => {
    if (!failed) return;
    let live = true;
    // One call at a time: a tick while one is unanswered asks nothing.
    let asking = false;
    const timer = setInterval(() => {
      if (asking) return;
      asking = true;
      commands
        .getBackendStatus()
        .then(
          (answer) => {
            if (!live || (answer?.status !== 'initializing' && answer?.status !== 'ready')) return;
            live = false;
            clearInterval(timer);
            awaitStart();
          },
          // The failed process goes on answering "failed"; a restarting one refuses the call.
          () => {},
        )
        .finally(() => (asking = false));
    }, POLL_INTERVAL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [commands, failed, awaitStart]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    // From a change of the stream on, the id is asked every poll interval until the process
    // answers it while the stream is open (a starting process may refuse the call).
    let streaming = true;
    let asking: ReturnType<typeof setInterval> | undefined;
    const check = () => {
      const sentWhileStreaming = streaming;
      return commands.sessionClock(false).then(
        (answer) => {
          if (!live || typeof answer?.launch !== 'string') return;
          if (launch.current === null) launch.current = answer.launch;
          else if (answer.launch !== launch.current) {
            live = false;
            clearInterval(asking);
            return reload();
          }
          if (sentWhileStreaming && streaming) {
            clearInterval(asking);
            asking = undefined;
          }
        },
        (error: unknown) => {
          if (!live || !isUnreachable(error)) return;
          live = false;
          awaitStart();
        },
      );
    };
    void check();
    const off = commands.onEventStream((now) => {
      streaming = now;
      if (asking === undefined) asking = setInterval(() => void check(), POLL_INTERVAL_MS);
      void check();
    });
    return () => {
      live = false;
      clearInterval(asking);
      off();
    };
  }, [commands, open, reload, awaitStart]);

  useEffect(() => {
    let live = true;
    let settled = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    let overdue = false;
    // Time awake only: a gap between ticks beyond MAX_TICK_GAP_MS is the machine asleep (or
    // the tab held), in which the process could not answer either.
    let lastTick = Date.now();
    let running = 0;
    let silent = 0;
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
          silent = 0;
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
      const now = Date.now();
      const step = Math.min(Math.max(now - lastTick, 0), MAX_TICK_GAP_MS);
      lastTick = now;
      running += step;
      silent += step;
      if (silent >= SILENCE_LIMIT_MS) return settle({ status: 'failed', error: silenceText(lastFailure) });
      if (!overdue && running >= START_LIMIT_MS) {
        overdue = true;
        if (live && !settled) setState({ status: 'initializing', overdue: true });
      }
      poll();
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

  // Rejects when the restart was refused, leaving the failure shown. The back end does not
  // restart a process that is ready (another page's Retry got there first): the gate then finds
  // it ready.
  const restart = useCallback(async () => {
    await commands.retryBackendStart();
    awaitStart();
  }, [commands, awaitStart]);

  return { state, restart };
}
