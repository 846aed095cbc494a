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

// A stand-in for the browser's WebSocket that the test opens, ends and sends on.
class FakeWebSocket extends EventTarget {
  static made: FakeWebSocket[] = [];
  closed = false;
  constructor(readonly url: string) {
    super();
    FakeWebSocket.made.push(this);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.dispatchEvent(new Event('open'));
  }
  // The connection ends or never opened (the browser reports an error, then the close).
  end() {
    this.dispatchEvent(new Event('error'));
    this.dispatchEvent(new Event('close'));
  }
  send(text: string) {
    this.dispatchEvent(new MessageEvent('message', { data: text }));
  }
}

describe('the event stream', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.resetModules();
    FakeWebSocket.made = [];
    vi.stubGlobal('WebSocket', FakeWebSocket);
  });
  afterEach(() => vi.useRealTimers());

  // Shared by every listener and stream watcher; one that ended is opened again with its
  // listeners.
  it('tells watchers when it ends and opens, and is opened again with its listeners', async () => {
    const { webPlatform } = await import('./platform');
    const got: unknown[] = [];
    const other: unknown[] = [];
    const seen: boolean[] = [];
    const offListen = webPlatform.listen('auth:session-changed', (payload) => got.push(payload));
    const offOther = webPlatform.listen('backend:status', (payload) => other.push(payload));
    const offWatch = webPlatform.watchStream!((open) => seen.push(open));
    expect(FakeWebSocket.made).toHaveLength(1);
    const first = FakeWebSocket.made[0];
    expect(first.url).toBe(`ws://${location.host}/events`);
    first.open();
    first.send('auth:session-changed\nnull');
    first.send('backend:status\n{"status":"ready","note":"a\\nb"}');
    first.send('test:unheard\n1');
    first.send('no line break');
    expect(got).toEqual([null]);
    expect(other).toEqual([{ status: 'ready', note: 'a\nb' }]);
    first.end();
    expect(seen).toEqual([true, false]);

    vi.advanceTimersByTime(999);
    expect(FakeWebSocket.made).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeWebSocket.made).toHaveLength(2);
    const second = FakeWebSocket.made[1];
    second.end();
    vi.advanceTimersByTime(1_000);
    const third = FakeWebSocket.made[2];
    third.open();
    third.send('auth:session-changed\n{"a":1}');
    expect(got).toEqual([null, { a: 1 }]);
    expect(seen).toEqual([true, false, false, true]);

    offListen();
    offOther();
    expect(third.closed).toBe(false);
    offWatch();
    expect(third.closed).toBe(true);
    // A stream closed for want of listeners is not opened again.
    third.end();
    vi.advanceTimersByTime(5_000);
    expect(FakeWebSocket.made).toHaveLength(3);
  });
});
