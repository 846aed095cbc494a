// The idle clock: a warning from 9 minutes without a mouse press, key press, scroll or touch,
// and a sign-out flag at 10 minutes. Counts only while enabled.
import { useCallback, useEffect, useRef, useState } from 'react';

export const IDLE_LIMIT_MS = 600_000;
export const WARNING_FROM_MS = 540_000;
export const TICK_MS = 1_000;
const ACTIVITY_EVENTS = ['mousedown', 'keydown', 'scroll', 'touchstart', 'click'] as const;

export type IdleState = {
  showWarning: boolean;
  remainingSeconds: number;
  shouldLogout: boolean;
  resetActivity: () => void;
};

export function useIdleTimeout(enabled: boolean): IdleState {
  const lastActivity = useRef(Date.now());
  const [showWarning, setShowWarning] = useState(false);
  const [remainingSeconds, setRemainingSeconds] = useState(0);
  const [shouldLogout, setShouldLogout] = useState(false);

  const resetActivity = useCallback(() => {
    lastActivity.current = Date.now();
    setShowWarning(false);
    setShouldLogout(false);
  }, []);

  useEffect(() => {
    if (!enabled) return;
    const onActivity = () => {
      lastActivity.current = Date.now();
      setShowWarning(false);
    };
    for (const name of ACTIVITY_EVENTS) window.addEventListener(name, onActivity, { passive: true });
    const timer = setInterval(() => {
      const elapsed = Date.now() - lastActivity.current;
      if (elapsed >= IDLE_LIMIT_MS) {
        setShouldLogout(true);
        setShowWarning(false);
      } else if (elapsed >= WARNING_FROM_MS) {
        setShowWarning(true);
        setRemainingSeconds(Math.ceil((IDLE_LIMIT_MS - elapsed) / 1000));
      } else {
        setShowWarning(false);
      }
    }, TICK_MS);
    return () => {
      for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, onActivity);
      clearInterval(timer);
      setShowWarning(false);
    };
  }, [enabled]);

  return { showWarning, remainingSeconds, shouldLogout, resetActivity };
}
