import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { webPlatform } from './platform';

afterEach(() => {
  webPlatform.scope(null);
  vi.unstubAllGlobals();
});

describe('the scope of the calls', () => {
  it('goes with every call made after it is set, and none before it or after it is cleared', async () => {
    const fetch = vi.fn(async (_url: string, _init: RequestInit) => ({ ok: true, status: 200, text: async () => '1' }));
    vi.stubGlobal('fetch', fetch);
    await webPlatform.invoke('before');
    webPlatform.scope('3f2b9c1e-0000-4000-8000-00000000000a');
    await webPlatform.invoke('during', { a: 1 });
    await webPlatform.invoke('during_too');
    webPlatform.scope(null);
    await webPlatform.invoke('after');
    const sent = fetch.mock.calls.map(([url, init]) => [url, (init.headers as Record<string, string>)['X-Kestrelvane-Scope'] ?? null]);
    expect(sent).toEqual([
      ['/ipc/before', null],
      ['/ipc/during', '3f2b9c1e-0000-4000-8000-00000000000a'],
      ['/ipc/during_too', '3f2b9c1e-0000-4000-8000-00000000000a'],
      ['/ipc/after', null],
    ]);
    expect(fetch.mock.calls[1][1].body).toBe('{"a":1}');
  });
});

// A stand-in for the browser's EventSource that the test opens, fails and sends on.
class FakeEventSource extends EventTarget {
  static CLOSED = 2;
  static made: FakeEventSource[] = [];
  readyState = 0;
  closed = false;
  constructor(readonly url: string) {
    super();
    FakeEventSource.made.push(this);
  }
  close() {
    this.closed = true;
    this.readyState = FakeEventSource.CLOSED;
  }
  open() {
    this.readyState = 1;
    this.dispatchEvent(new Event('open'));
  }
  // A network error (the browser tries again) or, with `gaveUp`, an answer other than 200.
  fail(gaveUp = false) {
    this.readyState = gaveUp ? FakeEventSource.CLOSED : 0;
    this.dispatchEvent(new Event('error'));
  }
  send(name: string, data: string) {
    this.dispatchEvent(new MessageEvent(name, { data }));
  }
}

describe('the event stream', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.resetModules();
    FakeEventSource.made = [];
    vi.stubGlobal('EventSource', FakeEventSource);
  });
  afterEach(() => vi.useRealTimers());

  // Shared by every listener and stream watcher; a stream the browser gave up on is opened again
  // with its listeners.
  it('tells watchers when it ends and opens, and is opened again with its listeners when given up', async () => {
    const { webPlatform } = await import('./platform');
    const got: unknown[] = [];
    const seen: boolean[] = [];
    const offListen = webPlatform.listen('auth:session-changed', (payload) => got.push(payload));
    const offWatch = webPlatform.watchStream!((open) => seen.push(open));
    expect(FakeEventSource.made).toHaveLength(1);
    const first = FakeEventSource.made[0];
    first.open();
    first.send('auth:session-changed', 'null');
    first.fail();
    first.open();
    expect(seen).toEqual([true, false, true]);
    expect(got).toEqual([null]);

    first.fail(true);
    vi.advanceTimersByTime(1_000);
    expect(FakeEventSource.made).toHaveLength(2);
    const second = FakeEventSource.made[1];
    second.open();
    second.send('auth:session-changed', '{"a":1}');
    expect(got).toEqual([null, { a: 1 }]);
    expect(seen).toEqual([true, false, true, false, true]);

    offListen();
    expect(second.closed).toBe(false);
    offWatch();
    expect(second.closed).toBe(true);
  });
});
