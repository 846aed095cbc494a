import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { createCommands } from '@/lib/commands';
import { webPlatform, type Platform } from '@/lib/platform';
import { OVERDUE_TEXT, useBackendGate } from './useBackendGate';

const NO_ERROR_TEXT = 'The application could not connect to its services.';

// Holds everything below it back until the back end reports that it is ready.
export function BackendGate({ children, platform = webPlatform }: { children: ReactNode; platform?: Platform }) {
  const commands = useMemo(() => createCommands(platform), [platform]);
  const { state, restart } = useBackendGate(commands);
  const [retried, setRetried] = useState(false);
  useFocusAfterRetry(retried, state.status === 'ready');
  const retry = () => {
    setRetried(true);
    return restart();
  };

  if (state.status === 'ready') return <>{children}</>;
  if (state.status === 'failed') {
    return <FailedScreen error={state.error ?? NO_ERROR_TEXT} onRetry={retry} />;
  }
  return <StartingScreen onRetry={state.overdue ? retry : undefined} />;
}

const CONTROLS = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');
const GATE_STATUS = '[data-gate-status]';

// Once Retry was used, focus that falls to the page body (the screen holding it was replaced)
// goes to the first control of what is shown, or while the gate waits with none, to its status
// line. After the gate opens this ends with the first control it focuses, a pointer press, or
// 30 s.
function useFocusAfterRetry(retried: boolean, open: boolean) {
  useEffect(() => {
    if (!retried) return;
    const observer = new MutationObserver(() => place());
    const stop = () => observer.disconnect();
    const place = () => {
      const held = document.activeElement;
      if (held && held !== document.body && !held.matches(GATE_STATUS)) return;
      const control = [...document.querySelectorAll<HTMLElement>(CONTROLS)].find((el) => !el.closest('[aria-hidden="true"], [inert]'));
      const target = control ?? document.querySelector<HTMLElement>(GATE_STATUS);
      if (target && target !== held) target.focus();
      if (open && control) stop();
    };
    place();
    observer.observe(document.body, { childList: true, subtree: true });
    const timer = open ? setTimeout(stop, 30_000) : undefined;
    if (open) document.addEventListener('pointerdown', stop, { once: true });
    return () => {
      stop();
      clearTimeout(timer);
      document.removeEventListener('pointerdown', stop);
    };
  }, [retried, open]);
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
      <p data-gate-status tabIndex={-1} className="text-lg font-medium outline-none">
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
  const retry = () => {
    if (restarting) return;
    setRestarting(true);
    onRetry().catch(() => setRestarting(false));
  };
  return (
    <button
      type="button"
      onClick={retry}
      aria-disabled={restarting || undefined}
      className="rounded-md bg-slate-100 px-4 py-2 text-sm font-medium text-slate-900 hover:bg-white aria-disabled:opacity-60"
    >
      Retry
    </button>
  );
}
