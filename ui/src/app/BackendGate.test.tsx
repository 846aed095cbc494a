import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCommands, type BackendStatus } from '@/lib/commands';
import type { Platform } from '@/lib/platform';
import { BackendGate } from './BackendGate';
import { OVERDUE_TEXT, POLL_INTERVAL_MS, SILENCE_LIMIT_MS, START_LIMIT_MS, silenceText, useBackendGate } from './useBackendGate';

type Answer = BackendStatus | Error;

// A scripted back end: status answers are taken in order (the last one repeats), `answer`
// replaces them (another page's Retry restarted the process), events are emitted by the test.
// The gate's Retry restarts a process whose status is not "ready" (`restart` is the answer): its
// status answers are then those of `restarted`, the new process; with `accepted` the restart
// answers once that promise resolves. A ready process is not restarted.
function fakePlatform(
  answers: Answer[],
  { restart = null, restarted = [], accepted }: { restart?: Error | null; restarted?: Answer[]; accepted?: Promise<void> } = {},
) {
  const calls: string[] = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const platform: Platform = {
    scope: () => {},
    invoke<T>(command: string): Promise<T> {
      calls.push(command);
      if (command === 'retry_backend_start') {
        if (restart) return Promise.reject(restart.message);
        const now = answers[0];
        if (!(now instanceof Error) && now.status === 'ready') return Promise.resolve(false as T);
        const accept = () => {
          answers = [...restarted];
          return true as T;
        };
        return accepted ? accepted.then(accept) : Promise.resolve(accept());
      }
      if (command !== 'get_backend_status') return Promise.resolve(null as T);
      const answer = answers.length > 1 ? answers.shift()! : answers[0];
      return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer as T);
    },
    listen<T>(event: string, handler: (payload: T) => void) {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      const h = handler as (payload: unknown) => void;
      set.add(h);
      return () => set.delete(h);
    },
  };
  const emit = (event: string, payload: unknown) => act(() => handlers.get(event)?.forEach((h) => h(payload)));
  const statusCalls = () => calls.filter((c) => c === 'get_backend_status').length;
  const listenerCount = () => [...handlers.values()].reduce((n, s) => n + s.size, 0);
  const answer = (next: Answer[]) => (answers = [...next]);
  const restartRequests = () => calls.filter((c) => c === 'retry_backend_start' || c === 'plugin:process|restart').length;
  return { platform, calls, emit, statusCalls, listenerCount, answer, restartRequests };
}

const initializing: BackendStatus = { status: 'initializing', error: null };
const ready: BackendStatus = { status: 'ready', error: null };

function renderGate(platform: Platform) {
  return render(
    <BackendGate platform={platform}>
      <div data-testid="app-ready">inside</div>
    </BackendGate>,
  );
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('BackendGate', () => {
  it('opens on the immediate first answer when the back end is already ready', async () => {
    const fake = fakePlatform([ready]);
    renderGate(fake.platform);
    await advance(0);
    expect(screen.getByTestId('app-ready')).toBeTruthy();
    expect(fake.statusCalls()).toBe(1);
  });

  it('polls every 500 ms while initializing, ignoring failed calls, and stops after ready', async () => {
    const fake = fakePlatform([initializing, new Error('down'), initializing, ready]);
    renderGate(fake.platform);
    await advance(0);
    expect(screen.getByText('Starting Kestrelvane…')).toBeTruthy();
    expect(screen.getByText('Connecting to your workspace')).toBeTruthy();
    await advance(1000);
    expect(screen.queryByTestId('app-ready')).toBeNull();
    expect(fake.statusCalls()).toBe(3);
    await advance(500);
    expect(screen.getByTestId('app-ready')).toBeTruthy();
    await advance(5000);
    expect(fake.statusCalls()).toBe(4);
  });

  const failures: { name: string; answers: Answer[]; event?: { payload: unknown }; shown: string }[] = [
    { name: 'failed answer with text', answers: [{ status: 'failed', error: 'db down' }], shown: 'db down' },
    { name: 'failed answer without text', answers: [{ status: 'failed', error: null }], shown: 'Unknown error' },
    { name: 'failure event with text', answers: [initializing], event: { payload: 'no database' }, shown: 'no database' },
    {
      name: 'failure event without payload',
      answers: [initializing],
      event: { payload: null },
      shown: 'The application could not connect to its services.',
    },
  ];
  for (const c of failures) {
    it(`shows the failure screen for a ${c.name}`, async () => {
      const fake = fakePlatform(c.answers);
      renderGate(fake.platform);
      await advance(0);
      if (c.event) {
        fake.emit('backend-init-failed', c.event.payload);
        // The failed process's status says so from then on.
        fake.answer([{ status: 'failed', error: c.event.payload as string | null }]);
      }
      expect(screen.getByText('Startup failed')).toBeTruthy();
      expect(screen.getByText(c.shown)).toBeTruthy();
      // The screen stays while the process answers "failed", and an event alone does not reopen it.
      await advance(2000);
      fake.emit('backend-ready', null);
      await advance(2000);
      expect(screen.getByText(c.shown)).toBeTruthy();
      expect(screen.queryByTestId('app-ready')).toBeNull();
    });
  }

  // Another page's Retry started the process again: the failure screen, still asking the
  // status, waits for that start as after Retry, and never restarts the process itself.
  const elsewhere: { name: string; then: Answer[]; opens: boolean; shown?: string }[] = [
    { name: 'opens once the process is ready', then: [initializing, initializing, ready], opens: true },
    { name: 'opens when it first hears ready', then: [ready], opens: true },
    {
      name: 'shows the new start\'s failure',
      then: [initializing, { status: 'failed', error: 'still no database' }],
      opens: false,
      shown: 'still no database',
    },
  ];
  for (const c of elsewhere) {
    it(`after a restart elsewhere the failure screen ${c.name}`, async () => {
      const fake = fakePlatform([{ status: 'failed', error: 'db down' }]);
      render(
        <BackendGate platform={fake.platform}>
          <button type="button" data-testid="app-ready">
            Sign In
          </button>
        </BackendGate>,
      );
      await advance(0);
      screen.getByRole('button', { name: 'Retry' }).focus();
      await advance(3000);
      expect(screen.getByText('db down')).toBeTruthy();
      const asked = fake.statusCalls();
      fake.answer([new Error('The application is restarting'), new Error('Cannot reach the back end: Failed to fetch')]);
      await advance(3000);
      expect(fake.statusCalls()).toBeGreaterThanOrEqual(asked + 6);
      expect(screen.getByText('db down')).toBeTruthy();
      fake.answer(c.then);
      // Each step lets the gate's effects run, as the browser runs them between timers.
      for (let i = 0; i < 6; i++) await advance(POLL_INTERVAL_MS);
      expect(fake.restartRequests()).toBe(0);
      // The focus that was on Retry goes on to the first control of what is shown now.
      if (c.opens) {
        expect(document.activeElement).toBe(screen.getByTestId('app-ready'));
        return;
      }
      expect(screen.queryByText('db down')).toBeNull();
      expect(screen.getByText(c.shown!)).toBeTruthy();
      expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Retry' }));
    });
  }

  it('the failure screen asks one status at a time while the process does not answer', async () => {
    const fake = fakePlatform([{ status: 'failed', error: 'db down' }]);
    const invoke = fake.platform.invoke.bind(fake.platform);
    let hang = false;
    fake.platform.invoke = <T,>(command: string, args?: Record<string, unknown>) =>
      hang && command === 'get_backend_status' ? (fake.calls.push(command), new Promise<T>(() => {})) : invoke<T>(command, args);
    renderGate(fake.platform);
    await advance(0);
    hang = true;
    const asked = fake.statusCalls();
    await advance(5000);
    expect(fake.statusCalls()).toBe(asked + 1);
    expect(screen.getByText('db down')).toBeTruthy();
  });

  // Retry on a page that has not yet heard that another page's Retry got the process ready.
  it('Retry leaves the failure screen without a restart when the process is ready', async () => {
    const fake = fakePlatform([{ status: 'failed', error: 'db down' }], { restarted: [initializing] });
    renderGate(fake.platform);
    await advance(0);
    fake.answer([ready]);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await advance(0);
    expect(fake.calls).toContain('retry_backend_start');
    expect(fake.calls).not.toContain('plugin:process|restart');
    expect(screen.getByTestId('app-ready')).toBeTruthy();
  });

  it('opens on the ready event and Retry on failure restarts the process', async () => {
    const opened = fakePlatform([initializing]);
    renderGate(opened.platform);
    await advance(0);
    opened.emit('backend-ready', null);
    expect(screen.getByTestId('app-ready')).toBeTruthy();
    cleanup();

    const failed = fakePlatform([{ status: 'failed', error: 'boom' }]);
    renderGate(failed.platform);
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(failed.calls).toContain('retry_backend_start');
  });

  // After an accepted restart the old process refuses status calls until it is gone; then the
  // new one answers. The gate waits for it and settles on what it reports.
  const restarting = new Error('The application is restarting');
  const gone = new Error('Cannot reach the back end: Failed to fetch');
  const restarts: { name: string; restarted: Answer[]; event?: [string, unknown]; opens: boolean; shown?: string }[] = [
    { name: 'opens once the new process is ready', restarted: [restarting, gone, initializing, initializing, ready], opens: true },
    { name: 'opens on the new process ready event', restarted: [restarting, gone], event: ['backend-ready', null], opens: true },
    {
      name: 'shows the new failure with Retry enabled',
      restarted: [restarting, gone, initializing, { status: 'failed', error: 'still no database' }],
      opens: false,
      shown: 'still no database',
    },
    {
      name: 'shows the new failure event',
      restarted: [gone, initializing],
      event: ['backend-init-failed', 'login refused'],
      opens: false,
      shown: 'login refused',
    },
  ];
  for (const c of restarts) {
    it(`after Retry ${c.name}`, async () => {
      const fake = fakePlatform([{ status: 'failed', error: 'db down' }], { restarted: c.restarted });
      renderGate(fake.platform);
      await advance(0);
      const retry = screen.getByRole('button', { name: 'Retry' });
      fireEvent.click(retry);
      expect(retry.getAttribute('aria-disabled')).toBe('true');
      await advance(0);
      expect(fake.calls).toContain('retry_backend_start');
      // The old failure is no longer shown: the gate waits for the new start.
      expect(screen.queryByText('db down')).toBeNull();
      expect(screen.getByText('Starting Kestrelvane…')).toBeTruthy();
      await advance(1000);
      if (c.event) fake.emit(c.event[0], c.event[1]);
      // The failed process's status says so from then on.
      if (c.event?.[0] === 'backend-init-failed') fake.answer([{ status: 'failed', error: c.event[1] as string }]);
      await advance(2000);
      if (c.opens) {
        expect(screen.getByTestId('app-ready')).toBeTruthy();
        return;
      }
      expect(screen.getByText('Startup failed')).toBeTruthy();
      expect(screen.getByText(c.shown!)).toBeTruthy();
      const again = screen.getByRole('button', { name: 'Retry' });
      expect(again.getAttribute('aria-disabled')).toBeNull();
      fireEvent.click(again);
      await advance(0);
      expect(fake.calls.filter((call) => call === 'retry_backend_start')).toHaveLength(2);
    });
  }

  it('keeps the failure and enables Retry again when the restart is refused', async () => {
    const fake = fakePlatform([{ status: 'failed', error: 'db down' }], { restart: new Error('The application is still starting') });
    renderGate(fake.platform);
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await advance(0);
    expect(screen.getByText('db down')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry' }).getAttribute('aria-disabled')).toBeNull();
  });

  it('shows a failure when no status answer comes for a minute after a restart, until one comes', async () => {
    const fake = fakePlatform([{ status: 'failed', error: 'db down' }], { restarted: [gone] });
    renderGate(fake.platform);
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await advance(0);
    await advance(SILENCE_LIMIT_MS - 1000);
    expect(screen.getByText('Starting Kestrelvane…')).toBeTruthy();
    await advance(2000);
    expect(screen.getByText('Startup failed')).toBeTruthy();
    expect(screen.getByText(silenceText(gone.message))).toBeTruthy();
    await advance(5000);
    expect(screen.getByText(silenceText(gone.message))).toBeTruthy();
    fake.answer([ready]);
    await advance(1000);
    expect(screen.getByTestId('app-ready')).toBeTruthy();
    expect(fake.restartRequests()).toBe(1);
  });

  // The machine asleep during a start: the time asleep is no silence of the process, whose
  // first answer after waking still opens the page; time awake without answers still counts.
  it('counts no time asleep towards the start\'s silence and its bound', async () => {
    const down = new Error('Cannot reach the back end: Failed to fetch');
    const fake = fakePlatform([initializing, down]);
    renderGate(fake.platform);
    await advance(0);
    await advance(10_000);
    vi.setSystemTime(Date.now() + 2 * 3_600_000);
    await advance(POLL_INTERVAL_MS);
    expect(screen.getByText('Starting Kestrelvane…')).toBeTruthy();
    expect(screen.queryByText(OVERDUE_TEXT)).toBeNull();
    await advance(SILENCE_LIMIT_MS - 20_000);
    expect(screen.getByText('Starting Kestrelvane…')).toBeTruthy();
    await advance(20_000);
    expect(screen.getByText('Startup failed')).toBeTruthy();
    expect(screen.getByText(silenceText(down.message))).toBeTruthy();
  });

  // A start that answers "initializing" past its bound: the page says what it waits for and
  // offers Retry, and still opens on a late ready; Retry restarts and waits for the new start.
  it('offers Retry beside the wait when the start has not ended within its bound', async () => {
    const fake = fakePlatform([initializing], { restarted: [initializing] });
    renderGate(fake.platform);
    await advance(0);
    await advance(START_LIMIT_MS - 1000);
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(screen.queryByText(OVERDUE_TEXT)).toBeNull();
    await advance(1500);
    expect(screen.getByText('Starting Kestrelvane…')).toBeTruthy();
    expect(screen.getByText(OVERDUE_TEXT)).toBeTruthy();
    const calls = fake.statusCalls();
    await advance(1000);
    expect(fake.statusCalls()).toBeGreaterThan(calls);

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await advance(0);
    expect(fake.calls).toContain('retry_backend_start');
    // The new start has its own bound.
    expect(screen.queryByText(OVERDUE_TEXT)).toBeNull();
    await advance(START_LIMIT_MS - 1000);
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    await advance(1500);
    expect(screen.getByText(OVERDUE_TEXT)).toBeTruthy();
    fake.emit('backend-ready', null);
    expect(screen.getByTestId('app-ready')).toBeTruthy();
  });

  // Focus never falls to the page body after Retry: it stays on Retry while the restart is asked
  // for, rests on the status line while the new start runs, and goes to the first control of what
  // appears next: the new failure's Retry, then the opened application's first control.
  it('keeps the focus on a control through Retry', async () => {
    let accept = () => {};
    const accepted = new Promise<void>((resolve) => (accept = resolve));
    const fake = fakePlatform([{ status: 'failed', error: 'db down' }], {
      restarted: [initializing, { status: 'failed', error: 'still down' }],
      accepted,
    });
    render(
      <BackendGate platform={fake.platform}>
        <p>Signed out</p>
        <button type="button">Sign In</button>
      </BackendGate>,
    );
    await advance(0);
    const retry = screen.getByRole('button', { name: 'Retry' });
    retry.focus();
    fireEvent.click(retry);
    await advance(0);
    expect(document.activeElement).toBe(retry);
    accept();
    await advance(0);
    expect(screen.getByText('Starting Kestrelvane…')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByText('Starting Kestrelvane…'));
    await advance(1000);
    expect(screen.getByText('still down')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Retry' }));

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await advance(0);
    fake.emit('backend-ready', null);
    await advance(0);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Sign In' }));
  });

  it('unsubscribes and stops polling on unmount', async () => {
    const fake = fakePlatform([initializing]);
    const { unmount } = renderGate(fake.platform);
    await advance(0);
    expect(fake.listenerCount()).toBe(2);
    unmount();
    const calls = fake.statusCalls();
    await advance(2000);
    expect(fake.statusCalls()).toBe(calls);
    expect(fake.listenerCount()).toBe(0);
  });
});

// A process behind the page that the test restarts: `launch` is its id (null: nothing answers,
// as between the end of one process and the start of the next); the test opens and ends the
// event stream.
function restartableProcess() {
  let launch: string | null = 'first';
  // A process still starting refuses the call with a text of its own.
  let refusing = false;
  const watchers = new Set<(open: boolean) => void>();
  const platform: Platform = {
    scope: () => {},
    listen: () => () => {},
    watchStream(handler) {
      watchers.add(handler);
      return () => watchers.delete(handler);
    },
    invoke<T>(command: string): Promise<T> {
      if (launch === null) return Promise.reject('Cannot reach the back end: Failed to fetch');
      if (command === 'get_backend_status') return Promise.resolve({ status: 'ready', error: null } as T);
      if (command === 'auth_session_clock') {
        if (refusing) return Promise.reject('The application is starting');
        return Promise.resolve({ launch, idleMs: null, limitMs: 600_000 } as T);
      }
      return Promise.reject(`Command ${command} not found`);
    },
  };
  return {
    platform,
    runs: (id: string | null) => (launch = id),
    refuses: (now: boolean) => (refusing = now),
    stream: (open: boolean) => act(() => {
      watchers.forEach((watch) => watch(open));
    }),
    watchers: () => watchers.size,
  };
}

describe('the open gate follows the process', () => {
  function openGate() {
    const proc = restartableProcess();
    const reload = vi.fn();
    const commands = createCommands(proc.platform);
    const hook = renderHook(() => useBackendGate(commands, reload));
    return { proc, reload, hook };
  }

  it('after a restart, waits for the new process as after Retry, then reloads once', async () => {
    const { proc, reload, hook } = openGate();
    await advance(0);
    expect(hook.result.current.state.status).toBe('ready');
    proc.runs(null);
    await proc.stream(false);
    await advance(0);
    expect(hook.result.current.state.status).toBe('initializing');
    await advance(5_000);
    expect(reload).not.toHaveBeenCalled();
    proc.runs('second');
    await advance(POLL_INTERVAL_MS);
    await advance(0);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('reloads when the ended stream is followed by another process, even while the old one still answered', async () => {
    const { proc, reload, hook } = openGate();
    await advance(0);
    await proc.stream(false);
    await advance(POLL_INTERVAL_MS * 3);
    expect(hook.result.current.state.status).toBe('ready');
    expect(reload).not.toHaveBeenCalled();
    proc.runs('second');
    await advance(POLL_INTERVAL_MS);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('goes on asking while the new process, its stream already open, refuses the call', async () => {
    const { proc, reload } = openGate();
    await advance(0);
    await proc.stream(false);
    proc.runs('second');
    proc.refuses(true);
    await proc.stream(true);
    await advance(POLL_INTERVAL_MS * 4);
    expect(reload).not.toHaveBeenCalled();
    proc.refuses(false);
    await advance(POLL_INTERVAL_MS * 4);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('stays open, and stops asking, when the stream comes back to the same process', async () => {
    const { proc, reload, hook } = openGate();
    await advance(0);
    await proc.stream(false);
    await proc.stream(true);
    await advance(0);
    expect(hook.result.current.state.status).toBe('ready');
    proc.runs('second');
    await advance(POLL_INTERVAL_MS * 4);
    expect(reload).not.toHaveBeenCalled();
    expect(proc.watchers()).toBe(1);
    hook.unmount();
    expect(proc.watchers()).toBe(0);
  });
});
