import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { busyProps } from '@/components/ui/busy';
import { createCommands } from '@/lib/commands';
import { isControl, useFocusHandOn } from '@/lib/focusHandOn';
import { webPlatform, type Platform } from '@/lib/platform';
import { OVERDUE_TEXT, useBackendGate } from './useBackendGate';

const NO_ERROR_TEXT = 'The application could not connect to its services.';

// Holds everything below it back until the back end reports that it is ready.
export function BackendGate({ children, platform = webPlatform }: { children: ReactNode; platform?: Platform }) {
  const commands = useMemo(() => createCommands(platform), [platform]);
  const { state, restart } = useBackendGate(commands);
  const [followed, setFollowed] = useState(false);
  // Another page's Retry moves this failure screen on as well.
  const failed = state.status === 'failed';
  useEffect(() => {
    if (failed) setFollowed(true);
  }, [failed]);
  useFocusAfterRetry(followed, state.status === 'ready');
  const retry = () => {
    setFollowed(true);
    return restart();
  };

  if (state.status === 'ready') return <>{children}</>;
  if (state.status === 'failed') {
    return <FailedScreen error={state.error ?? NO_ERROR_TEXT} onRetry={retry} />;
  }
  return <StartingScreen onRetry={state.overdue ? retry : undefined} />;
}

// Once Retry was used or a failure shown, the focus handed on when the screen holding it is
// replaced: to the status line while the gate waits, to the first control of what is shown next.
// After the gate opens this ends with the first control it focuses, a pointer press, or 30 s.
function useFocusAfterRetry(retried: boolean, open: boolean) {
  const [watching, setWatching] = useState(true);
  const opened = useRef(open);
  useLayoutEffect(() => {
    opened.current = open;
  });
  useFocusHandOn(() => document.body, retried && watching, (target) => {
    if (opened.current && isControl(target)) setWatching(false);
  });
  useEffect(() => {
    if (!retried || !open || !watching) return;
    const stop = () => setWatching(false);
    const timer = setTimeout(stop, 30_000);
    document.addEventListener('pointerdown', stop, { once: true });
    return () => {
      clearTimeout(timer);
      document.removeEventListener('pointerdown', stop);
    };
  }, [retried, open, watching]);
}

function GateSurface({ children }: { children: ReactNode }) {
  return (
    <div
      data-window-drag-region
      className="flex h-screen w-screen select-none flex-col items-center justify-center gap-4 bg-slate-950 p-8 text-center text-slate-100"
    >
      {children}
    </div>
  );
}

// `onRetry` once the start has run past its bound: the screen says what it waits for and offers
// Retry beside the wait.
function StartingScreen({ onRetry }: { onRetry?: () => Promise<unknown> }) {
  return (
    <GateSurface>
      <div
        role="status"
        aria-label="Starting"
        className="h-10 w-10 animate-spin rounded-full border-4 border-slate-700 border-t-sky-400"
      />
      <p data-focus-home tabIndex={-1} className="text-lg font-medium outline-none">
        Starting Kestrelvane…
      </p>
      <p className="text-sm text-slate-400">Connecting to your workspace</p>
      {onRetry && (
        <>
          <p role="status" className="max-w-xl text-sm text-slate-300">
            {OVERDUE_TEXT}
          </p>
          <RetryButton onRetry={onRetry} />
        </>
      )}
    </GateSurface>
  );
}

function FailedScreen({ error, onRetry }: { error: string; onRetry: () => Promise<unknown> }) {
  return (
    <GateSurface>
      <h1 className="text-2xl font-semibold text-red-500">Startup failed</h1>
      <p className="max-w-xl whitespace-pre-wrap break-words text-sm text-slate-300">{error}</p>
      <RetryButton onRetry={onRetry} />
    </GateSurface>
  );
}

// Retry is unavailable while the restart is asked for, yet keeps the focus; once the restart is
// accepted the gate waits for the new start, and a refused one makes Retry available again.
function RetryButton({ onRetry }: { onRetry: () => Promise<unknown> }) {
  const [restarting, setRestarting] = useState(false);
  const retry = (event: MouseEvent<HTMLButtonElement>) => {
    // The focus stays here through the restart even where a click does not focus a button.
    event.currentTarget.focus();
    setRestarting(true);
    onRetry().catch(() => setRestarting(false));
  };
  return (
    <button
      type="button"
      {...(restarting ? busyProps : { onClick: retry })}
      className="rounded-md bg-slate-100 px-4 py-2 text-sm font-medium text-slate-900 hover:bg-white aria-disabled:opacity-60"
    >
      Retry
    </button>
  );
}
