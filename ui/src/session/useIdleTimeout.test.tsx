// The page's side of the session's idle clock against a stand-in of the back end's clock, which
// counts a reported input `ageMs` before the report (0 to the limit), as the real one does.
import { act, cleanup, fireEvent, render, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useIdleTimeout } from './useIdleTimeout';

const LIMIT_MS = 600_000;

function backEnd(lastInputAgoMs = 0) {
  let last = Date.now() - lastInputAgoMs;
  let signedIn = true;
  const reports: { input: boolean; ageMs: number }[] = [];
  const readClock = vi.fn(async (input: boolean, ageMs: number) => {
    reports.push({ input, ageMs });
    if (input && signedIn) last = Math.max(last, Date.now() - Math.min(Math.max(ageMs ?? 0, 0), LIMIT_MS));
    return { idleMs: signedIn ? Date.now() - last : null, limitMs: LIMIT_MS };
  });
  const signOut = vi.fn(async () => {
    if (!signedIn || Date.now() - last < LIMIT_MS) return false;
    signedIn = false;
    return true;
  });
  return { readClock, signOut, inputs: () => reports.filter((r) => r.input) };
}

const settle = async (ms = 0) => {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  for (let i = 0; i < 5; i++) await act(() => vi.advanceTimersByTimeAsync(0));
};
// A suspend: the wall clock moves on, no timer runs meanwhile.
const sleep = async (ms: number) => {
  vi.setSystemTime(Date.now() + ms);
  await settle();
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('useIdleTimeout', () => {
  it.each([
    ['a scroll of an element inside the page', (el: Element) => fireEvent.scroll(el)],
    ['a wheel turn', (el: Element) => fireEvent.wheel(el, { deltaY: 120 })],
    ['a touch move', (el: Element) => fireEvent.touchMove(el)],
  ])('counts %s as input', async (_, fire) => {
    const clock = backEnd();
    render(
      <main style={{ overflow: 'auto' }}>
        <div data-testid="list">rows</div>
      </main>,
    );
    renderHook(() => useIdleTimeout(true, clock.readClock, clock.signOut));
    await settle();
    fire(document.querySelector('[data-testid="list"]')!);
    await settle(1_000);
    expect(clock.inputs()).toHaveLength(1);
  });

  it('reports an input held over a sleep with its age, so the sleep past the limit signs out', async () => {
    const clock = backEnd();
    renderHook(() => useIdleTimeout(true, clock.readClock, clock.signOut));
    await settle();
    fireEvent.keyDown(window, { key: 'a' });
    await settle(1_000);
    expect(clock.inputs()).toHaveLength(1);
    // The next input is held back by the report's throttle when the lid closes.
    fireEvent.keyDown(window, { key: 'b' });
    await settle(1_000);
    expect(clock.inputs()).toHaveLength(1);
    await sleep(2 * 3_600_000);
    await settle(1_000);
    expect(clock.inputs()).toHaveLength(2);
    expect(clock.inputs()[1].ageMs).toBeGreaterThanOrEqual(2 * 3_600_000);
    expect(clock.signOut).toHaveBeenCalledTimes(1);
    expect(await clock.signOut.mock.results[0].value).toBe(true);
  });

  it.each<[string, number, { warning: boolean; remaining?: number; signedOut: boolean }]>([
    ['past the limit: the sign-out at once', 2 * 3_600_000, { warning: false, signedOut: true }],
    ['in the warning: the seconds left', 570_000, { warning: true, remaining: 30, signedOut: false }],
    ['short of the warning: nothing', 300_000, { warning: false, signedOut: false }],
  ])("follows the back end's idle time when the page opens, %s", async (_, idleMs, expected) => {
    const clock = backEnd(idleMs);
    const { result } = renderHook(() => useIdleTimeout(true, clock.readClock, clock.signOut));
    await settle();
    expect(result.current.showWarning).toBe(expected.warning);
    if (expected.remaining) expect(result.current.remainingSeconds).toBe(expected.remaining);
    expect(clock.signOut).toHaveBeenCalledTimes(expected.signedOut ? 1 : 0);
  });
});
