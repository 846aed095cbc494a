// The idle clock of the session, kept by the back end for all of its pages: each page reports
// its mouse presses, key presses, scrolls (of any element), wheel turns and touches (throttled,
// with the age of the latest, so that one held over a sleep counts when it happened), and reads
// the session's time without input in any page once its own input is old enough for the
// warning. Times are on Date.now(), which counts the time the machine slept; the back end's
// clock counts it too. The warning shows from nine tenths of the back end's limit (540 s of the
// default 600 s); at the limit the page asks the back end to sign out, which it does only when
// no page had input meanwhile. Counts only while enabled.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { SessionClock } from '@/lib/commands';

export const IDLE_LIMIT_MS = 600_000;
export const WARNING_SHARE = 0.9;
export const TICK_MS = 1_000;
// Input is reported at most this often (a twentieth of a shorter limit).
export const REPORT_EVERY_MS = 5_000;
// Listened to in the capture phase, so that the scroll of an element inside the page counts too.
const ACTIVITY_EVENTS = ['mousedown', 'keydown', 'scroll', 'wheel', 'touchstart', 'touchmove', 'click'] as const;

export type IdleState = {
  showWarning: boolean;
  remainingSeconds: number;
  resetActivity: () => void;
};

type Clock = Pick<SessionClock, 'idleMs' | 'limitMs'>;

// `readClock(input, ageMs)` reports this page's input, the latest `ageMs` ago, when `input`, and
// answers the session's clock; `signOut` asks for the idle sign-out.
export function useIdleTimeout(
  enabled: boolean,
  readClock: (input: boolean, ageMs: number) => Promise<Clock>,
  signOut: () => Promise<unknown>,
): IdleState {
  const [showWarning, setShowWarning] = useState(false);
  const [remainingSeconds, setRemainingSeconds] = useState(0);
  // The last input of this page (none yet: -Infinity), and of any page as the back end last said
  // (Date.now() terms).
  const lastHere = useRef(-Infinity);
  const lastAnywhere = useRef<number | null>(null);
  const limit = useRef(IDLE_LIMIT_MS);
  const pending = useRef(false);
  const reportedAt = useRef(0);
  const reading = useRef(false);
  const signingOut = useRef(false);
  const ask = useRef<(input: boolean) => void>(() => {});

  useEffect(() => {
    if (!enabled) return;
    let live = true;
    lastHere.current = -Infinity;
    lastAnywhere.current = null;
    pending.current = false;
    signingOut.current = false;
    const idleNow = () => Date.now() - Math.max(lastHere.current, lastAnywhere.current ?? -Infinity);
    const warnFrom = () => limit.current * WARNING_SHARE;

    // After a reading (or a failed one, on what is known here): warning, count-down or sign-out.
    const decide = () => {
      const idle = idleNow();
      // Nothing known yet (no input here, no reading): the next reading decides.
      if (idle < warnFrom() || idle === Infinity) return setShowWarning(false);
      if (idle < limit.current) {
        setShowWarning(true);
        setRemainingSeconds(Math.ceil((limit.current - idle) / 1000));
        return;
      }
      setShowWarning(false);
      if (signingOut.current) return;
      signingOut.current = true;
      signOut().finally(() => (signingOut.current = false));
    };
    const read = (input: boolean) => {
      if (reading.current) return;
      reading.current = true;
      if (input) {
        pending.current = false;
        reportedAt.current = Date.now();
      }
      readClock(input, input ? Math.max(0, Date.now() - lastHere.current) : 0)
        .then(
          (clock) => {
            if (!live) return;
            if (clock.limitMs > 0) limit.current = clock.limitMs;
            lastAnywhere.current = clock.idleMs === null ? null : Date.now() - clock.idleMs;
          },
          () => {
            if (input) pending.current = true;
          },
        )
        .finally(() => {
          reading.current = false;
          if (live) decide();
        });
    };
    ask.current = read;

    const onActivity = () => {
      lastHere.current = Date.now();
      pending.current = true;
      setShowWarning(false);
    };
    for (const name of ACTIVITY_EVENTS) window.addEventListener(name, onActivity, { capture: true, passive: true });
    const timer = setInterval(() => {
      const every = Math.min(REPORT_EVERY_MS, limit.current / 20);
      if (pending.current && Date.now() - reportedAt.current >= every) read(true);
      else if (idleNow() >= warnFrom()) read(false);
      else setShowWarning(false);
    }, TICK_MS);
    read(false);
    return () => {
      live = false;
      ask.current = () => {};
      for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, onActivity, { capture: true });
      clearInterval(timer);
      setShowWarning(false);
    };
  }, [enabled, readClock, signOut]);

  // "Stay Signed In": input now, reported at once.
  const resetActivity = useCallback(() => {
    lastHere.current = Date.now();
    pending.current = true;
    setShowWarning(false);
    ask.current(true);
  }, []);

  return { showWarning, remainingSeconds, resetActivity };
}
