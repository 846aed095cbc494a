import { useMemo, useState, type ReactNode } from 'react';
import { createCommands } from '@/lib/commands';
import { webPlatform, type Platform } from '@/lib/platform';
import { useBackendGate } from './useBackendGate';

const NO_ERROR_TEXT = 'The application could not connect to its services.';

// Holds everything below it back until the back end reports that it is ready.
export function BackendGate({ children, platform = webPlatform }: { children: ReactNode; platform?: Platform }) {
  const commands = useMemo(() => createCommands(platform), [platform]);
  const { state, restart } = useBackendGate(commands);

  if (state.status === 'ready') return <>{children}</>;
  if (state.status === 'failed') {
    return <FailedScreen error={state.error ?? NO_ERROR_TEXT} onRetry={restart} />;
  }
  return <StartingScreen />;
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

function StartingScreen() {
  return (
    <GateSurface>
      <div
        role="status"
        aria-label="Starting"
        className="h-10 w-10 animate-spin rounded-full border-4 border-slate-700 border-t-sky-400"
      />
      <p className="text-lg font-medium">Starting Kestrelvane…</p>
      <p className="text-sm text-slate-400">Connecting to your workspace</p>
    </GateSurface>
  );
}

// Retry stays disabled while the restart is asked for; once it is accepted the gate waits for
// the new start, and a refused one enables Retry again.
function FailedScreen({ error, onRetry }: { error: string; onRetry: () => Promise<unknown> }) {
  const [restarting, setRestarting] = useState(false);
  const retry = () => {
    setRestarting(true);
    onRetry().catch(() => setRestarting(false));
  };
  return (
    <GateSurface>
      <h1 className="text-2xl font-semibold text-red-500">Startup failed</h1>
      <p className="max-w-xl whitespace-pre-wrap break-words text-sm text-slate-300">{error}</p>
      <button
        type="button"
        onClick={retry}
        disabled={restarting}
        className="rounded-md bg-slate-100 px-4 py-2 text-sm font-medium text-slate-900 hover:bg-white disabled:opacity-60"
      >
        Retry
      </button>
    </GateSurface>
  );
}
