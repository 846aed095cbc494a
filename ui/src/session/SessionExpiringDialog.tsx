import { TriangleAlertIcon } from 'lucide-react';
import { useEffect, useRef } from 'react';

export function SessionExpiringDialog({
  remainingSeconds,
  onStaySignedIn,
  onSignOut,
}: {
  remainingSeconds: number;
  onStaySignedIn: () => void;
  onSignOut: () => void;
}) {
  const stay = useRef<HTMLButtonElement>(null);
  useEffect(() => stay.current?.focus(), []);
  return (
    <div
      role="alertdialog"
      aria-modal="true"
      aria-labelledby="session-expiring-title"
      className="fixed inset-0 z-[1000] flex items-center justify-center bg-black/60 backdrop-blur-sm"
    >
      <div className="w-full max-w-sm rounded-2xl border border-slate-700 bg-slate-900 p-6 text-center text-slate-100 shadow-2xl">
        <div className="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-full bg-yellow-500/20">
          <TriangleAlertIcon className="h-7 w-7 text-yellow-400" aria-hidden />
        </div>
        <h2 id="session-expiring-title" className="text-xl font-semibold">
          Session Expiring
        </h2>
        <p className="mt-2 text-sm text-slate-300">You've been inactive for a while.</p>
        <p className="mt-1 text-sm text-slate-300">
          You'll be signed out in{' '}
          <span className="font-mono font-bold text-yellow-400">{remainingSeconds}</span>{' '}
          {remainingSeconds === 1 ? 'second' : 'seconds'}.
        </p>
        <div className="mt-6 flex gap-3">
          <button
            type="button"
            onClick={onSignOut}
            className="flex-1 rounded-lg bg-slate-700 px-4 py-2 text-sm font-medium hover:bg-slate-600"
          >
            Sign Out
          </button>
          <button
            ref={stay}
            type="button"
            onClick={onStaySignedIn}
            className="flex-1 rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700"
          >
            Stay Signed In
          </button>
        </div>
      </div>
    </div>
  );
}
